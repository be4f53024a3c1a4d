// The gateway's bookkeeping that has limits: putting a message together
// from its pieces within a memory budget, and sharing the workers fairly
// between the nodes that send work.  Neither is thread-safe: the gateway
// holds its own lock around them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace msgkit::gateway {

// Bytes that one node may have held here, e.g. in unfinished messages.
// A budget within a wider one (`within`, which must outlive it) takes its
// bytes from both.
class Budget {
public:
    explicit Budget(size_t limit, Budget* within = nullptr) : limit_(limit), within_(within) {}
    bool Take(size_t bytes) {
        if (bytes > limit_ - used_) return false;
        if (within_ && !within_->Take(bytes)) return false;
        used_ += bytes;
        return true;
    }
    void Give(size_t bytes) {
        const size_t given = bytes > used_ ? used_ : bytes;
        used_ -= given;
        if (within_) within_->Give(given);
    }
    size_t used() const { return used_; }

private:
    size_t limit_;
    Budget* within_;
    size_t used_ = 0;
};

// Room for a reply of up to `size` bytes that costs memory only where the
// server writes it: a mapping whose pages come as they are written and go
// back to the system as a whole when the room is dropped.  A sender's
// buffer size is its own choice, not the reply's.
class ReplyRoom {
public:
    explicit ReplyRoom(size_t size);
    ~ReplyRoom();
    ReplyRoom(const ReplyRoom&) = delete;
    ReplyRoom& operator=(const ReplyRoom&) = delete;
    // Null when the mapping failed (errno set) or `size` is 0.
    uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// One message or reply arriving in pieces, in order.
class Assembly {
public:
    enum class Result { kMore, kDone, kBad };
    // Starts a message of `total` bytes in `pieces` pieces; the memory is
    // taken from `budget` (false: over budget, nothing taken).
    bool Start(uint32_t total, uint32_t pieces, Budget* budget);
    // Adds piece `piece`; kBad when it is not the next one, does not match
    // the count given at the start, or overruns the total.
    Result Add(uint32_t piece, uint32_t pieces, uint32_t total, const uint8_t* data, size_t size);
    // Hands the finished bytes back to the budget.
    void Release();
    std::vector<uint8_t>& data() { return data_; }
    bool started() const { return budget_ != nullptr; }

private:
    std::vector<uint8_t> data_;
    uint32_t total_ = 0;
    uint32_t pieces_ = 0;
    uint32_t next_ = 0;
    Budget* budget_ = nullptr;
};

// How much of some work one node may bring: `rate` a second on average,
// up to `burst` at once.
class RateBucket {
public:
    RateBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
    // One more at `now_ms` (a steady clock); false when over the rate.
    bool Take(int64_t now_ms);

private:
    double rate_, burst_, tokens_;
    int64_t last_ms_ = -1;
};

// Work from several nodes for a pool of workers: each node may have at
// most `cap` jobs queued or running; workers take the nodes' jobs in turn,
// so that one node's flood cannot starve the others.
class FairQueue {
public:
    using Job = std::function<void()>;
    explicit FairQueue(size_t cap_per_node) : cap_(cap_per_node) {}
    // False when `node` is at its cap (the job is not queued), unless
    // `force` (work that releases resources must never be refused).
    bool Push(const std::string& node, Job job, bool force = false);
    // The next job in round-robin order of the nodes; false when empty.
    // `node` gets the job's node, for Done.
    bool Pop(Job* job, std::string* node);
    // A job of `node` taken with Pop has finished.
    void Done(const std::string& node);
    size_t queued() const { return queued_; }
    size_t Load(const std::string& node) const;

private:
    struct Node {
        std::deque<Job> jobs;
        size_t load = 0;  // queued + running
    };
    size_t cap_;
    size_t queued_ = 0;
    std::map<std::string, Node> nodes_;
    std::deque<std::string> turn_;  // nodes with queued jobs, in turn
};

}  // namespace msgkit::gateway
