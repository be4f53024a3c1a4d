#include <msgkit/sample/ISample.h>

#include <errno.h>

// Set in the body because the base constructor leaves name null, and Open refuses a null name with
// EINVAL.
ISample::ISample() { name = SAMPLE_NAME; }

ISample::~ISample() = default;

int ISample::Cmd() {
    sample_msg_t msg{MSG_CMD};
    return rc = ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);
}

int ISample::In(int value) {
    sample_value_msg_t msg{MSG_IN, 0, value};
    return rc = ipc::MsgSend(coid, &msg, sizeof msg, nullptr, 0);
}

int ISample::Out(int* out) {
    sample_msg_t msg{MSG_OUT};
    sample_value_reply_t reply{0};
    rc = ipc::MsgSend(coid, &msg, sizeof msg, &reply, sizeof reply);
    *out = reply.value;
    return rc;
}

int ISample::InOut(int value, int* out) {
    sample_value_msg_t msg{MSG_IN_OUT, 0, value};
    sample_value_reply_t reply{0};
    rc = ipc::MsgSend(coid, &msg, sizeof msg, &reply, sizeof reply);
    *out = reply.value;
    return rc;
}

int ISample::Delayed(int value, int* out) {
    sample_value_msg_t msg{MSG_DELAYED, 0, value};
    sample_value_reply_t reply{0};
    rc = ipc::MsgSend(coid, &msg, sizeof msg, &reply, sizeof reply);
    *out = reply.value;
    return rc;
}

int ISample::Vectors(char* data, int length, char* buffer, int* size) {
    const int capacity = *size;
    sample_vectors_reply_t reply{0};
    if (length < 0 || capacity < 0) {
        // As sizes of the send and receive parts these would be huge.
        errno = EINVAL;
        rc = -1;
    } else {
        sample_vectors_msg_t msg{MSG_VECTORS, 0, length, capacity};
        ipc::iov_t send[2];
        ipc::iov_t receive[2];
        ipc::SETIOV(&send[0], &msg, sizeof msg);
        // Both parts travel as one message, so data byte i arrives at offset 12 + i without being
        // joined here first.
        ipc::SETIOV(&send[1], data, static_cast<size_t>(length));
        ipc::SETIOV(&receive[0], &reply, sizeof reply);
        // With length 10 and capacity 4, four bytes land here while reply.size says 10.
        ipc::SETIOV(&receive[1], buffer, static_cast<size_t>(capacity));
        rc = ipc::MsgSendv(coid, send, 2, receive, 2);
    }
    *size = reply.size;
    return rc;
}

int ISample::Pulse(int value) { return rc = ipc::MsgSendPulse(coid, -1, PULSE_PULSE, value); }
