/*
 * Bounds what each node can make the gateway hold: messages built from pieces against a byte
 * budget, reply memory, token rates, and jobs served to nodes in turn. Nothing here locks, so
 * callers must hold their own mutex around shared objects. Each popped job needs a matching Done.
 */
#include <msgkit/gateway/tables.h>

#include <string.h>
#include <sys/mman.h>
#include <algorithm>

namespace msgkit::gateway {

bool Assembly::Start(uint32_t total, uint32_t pieces, Budget* budget) {
    Release();
    if (!budget->Take(total)) return false;
    budget_ = budget;
    total_ = total;
    pieces_ = pieces;
    next_ = 0;
    data_.clear();
    data_.reserve(total);
    return true;
}

Assembly::Result Assembly::Add(uint32_t piece, uint32_t pieces, uint32_t total, const uint8_t* data,
                               size_t size) {
    // Pieces must come in order. Stored bytes never exceed total_, so the subtraction cannot wrap.
    if (!started() || piece != next_ || pieces != pieces_ || total != total_ ||
        size > total_ - data_.size())
        return Result::kBad;
    data_.insert(data_.end(), data, data + size);
    next_++;
    if (next_ < pieces_) return Result::kMore;
    return data_.size() == total_ ? Result::kDone : Result::kBad;
}

void Assembly::Release() {
    // Gives back the whole reservation, not the bytes stored, so it holds even after the caller
    // swaps the data out; a second call gives nothing.
    if (budget_) budget_->Give(total_);
    budget_ = nullptr;
    total_ = pieces_ = next_ = 0;
    std::vector<uint8_t>().swap(data_);
}

ReplyRoom::ReplyRoom(size_t size) {
    if (size == 0) return;
    // MAP_NORESERVE: only what is written is memory.
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return;
    data_ = static_cast<uint8_t*>(map);
    size_ = size;
}

ReplyRoom::~ReplyRoom() {
    if (data_) munmap(data_, size_);
}

bool RateBucket::Take(int64_t now_ms) {
    // At rate 5, 300 ms add 1.5 tokens, up to burst_; a clock that steps back adds none.
    if (last_ms_ >= 0 && now_ms > last_ms_)
        tokens_ =
            std::min(burst_, tokens_ + rate_ * static_cast<double>(now_ms - last_ms_) / 1000.0);
    if (now_ms > last_ms_) last_ms_ = now_ms;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

bool FairQueue::Push(const std::string& node, Job job, bool force) {
    Node& n = nodes_[node];
    if (n.load >= cap_ && !force) return false;
    // A node stands in turn_ once, and only while it has queued jobs, so Pop always finds one.
    if (n.jobs.empty()) turn_.push_back(node);
    n.jobs.push_back(std::move(job));
    n.load++;
    queued_++;
    return true;
}

bool FairQueue::Pop(Job* job, std::string* node) {
    if (turn_.empty()) return false;
    std::string name = std::move(turn_.front());
    turn_.pop_front();
    Node& n = nodes_[name];
    *job = std::move(n.jobs.front());
    n.jobs.pop_front();
    queued_--;
    // With a1, a2 and b1 queued, the order is a1, b1, a2.
    if (!n.jobs.empty()) turn_.push_back(name);
    *node = std::move(name);
    return true;
}

void FairQueue::Done(const std::string& node) {
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return;
    // Load covers running jobs too, so the cap frees up here, not in Pop.
    if (it->second.load > 0) it->second.load--;
    if (it->second.load == 0 && it->second.jobs.empty()) nodes_.erase(it);
}

size_t FairQueue::Load(const std::string& node) const {
    auto it = nodes_.find(node);
    return it == nodes_.end() ? 0 : it->second.load;
}

}  // namespace msgkit::gateway
