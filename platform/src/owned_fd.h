// A descriptor with one owner, apart from the platform's tables so that
// the records that hold one (a connection, a channel) need not include them.
#pragma once

namespace ipc::detail {

// A descriptor closed by its one owner.
class OwnedFd {
public:
    OwnedFd() = default;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace ipc::detail
