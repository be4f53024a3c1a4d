// The fixed part of every class-based server: start-up (ask the service for
// its settings, allocate the receive and reply buffers, attach the name,
// connect to its own channel), the receive/dispatch/reply loop, and the
// release of what the start-up acquired.
//
// A service overrides the five callbacks (through SServer).  The program
// entry creates one object and calls Run; the process's exit hook calls
// CompletingEnv, which reaches the service's Completing, and then deletes the
// object.
#pragma once

#include <msgkit/ipc.h>

class ServerFix {
public:
    ServerFix();
    ServerFix(const ServerFix&) = delete;
    ServerFix& operator=(const ServerFix&) = delete;

    // Called once, first, with the process's command line.  Parses it (it may
    // end the process), creates the processing part and stores the name to
    // attach, the attach flags and the two buffer sizes (always all four).
    virtual void Initialization(int argc, char** argv, const char** path, unsigned* flags,
                                int* r_size, int* p_size) = 0;
    // Called once at process exit through CompletingEnv: releases the
    // service's processing part, then calls ServerFixCompleting.
    virtual void Completing() = 0;
    // Called once before the first receive with the self connection's id.
    virtual void ChannelDepended(int coid) = 0;
    // Called for every message.  Returns the reply status and stores the
    // reply length (bytes of `reply`), or returns -1 for no reply now (the
    // service answers rcvid later itself).
    virtual int ProcessMsg(int rcvid, void* msg, void* reply, int* reply_len,
                           ipc::_msg_info* info) = 0;
    // Called for every pulse; pulses get no reply.
    virtual void ProcessPulse(ipc::_pulse* pulse, ipc::_msg_info* info) = 0;

    // Start-up, then the loop; returns when a callback has cleared
    // is_srr_running.  A start-up failure ends the process with status 1.
    // Nothing is released here.
    void Run(int argc, char** argv);
    // For the exit hook: runs the most derived Completing.
    void CompletingEnv();
    // Releases the self connection, the name and the buffers, whatever point
    // the start-up reached; the service's Completing calls it last.
    void ServerFixCompleting();

protected:
    // Not virtual: the object is deleted through SServer, which declares the
    // virtual destructor.  It releases nothing; ServerFixCompleting does.
    ~ServerFix() = default;

    // Tested before every receive; a callback clears it to stop the server.
    bool is_srr_running;

private:
    void Prepare(const char* path, unsigned flags, int r_size, int p_size, void** r_msg,
                 void** p_msg, int* coid, int* chid);
    void MainLoop(void* r_msg, void* p_msg, int chid, int r_size);

    // Each resource starts empty and is stored the moment it is acquired, so
    // the release is right at whatever moment the process ends.
    const char* path;  // not owned: services report string literals
    unsigned flags;
    void* r_msg;
    void* p_msg;
    ipc::name_attach_t* attach;
    int coid;
};
