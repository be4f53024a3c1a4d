// The default server: the engine's five callbacks for the kit's generic
// protocol.  It attaches "server", answers the platform's connect and close
// messages, stops on MSG_COMPLETE or PULSE_COMPLETE of an administrator,
// registers a client's event (MSG_EVENT_FOR_DELIVERING), detaches
// disconnected clients and warns about every other type or code (see
// protocol.h for what it refuses to other users).
//
// A service derives from it, handles its own types and codes, and calls
// SServer's callbacks for the rest with the `info` the engine gave: it
// tells who may stop the server.
#pragma once

#include <msgkit/ipc.h>

#include <msgkit/engine/ServerFix.h>
#include <msgkit/server/PServer.h>

class SServer : public ServerFix {
public:
    SServer();
    // Releases nothing: Completing does, at exit.
    virtual ~SServer();

    void Initialization(int argc, char** argv, const char** path, unsigned* flags, int* r_size,
                        int* p_size) override;
    // Deletes pp as a PServer (a service whose pp is of its own class deletes
    // it first and clears pp), then releases the engine's resources.
    void Completing() override;
    void ChannelDepended(int coid) override;
    int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len,
                   ipc::_msg_info* info) override;
    void ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) override;

protected:
    // The processing object, created in Initialization and deleted in
    // Completing; null before and after.
    PServer* pp;
};
