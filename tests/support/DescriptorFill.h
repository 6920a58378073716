#pragma once
// Leaves this process without a free file descriptor for a while: the soft limit of open
// descriptors is lowered to a little above the highest one open now, and descriptors are opened
// until none is left. Dropping the object closes them and puts the limit back. Sockets and files
// that a test needs during the fill must be opened before it.
#include <sys/resource.h>

#include <vector>

namespace kelvra::test {

class DescriptorFill {
public:
    DescriptorFill();
    ~DescriptorFill() { release(); }
    DescriptorFill(const DescriptorFill&) = delete;
    DescriptorFill& operator=(const DescriptorFill&) = delete;

    // Whether every descriptor is taken (the last open failed with EMFILE).
    bool full() const { return full_; }
    void release();

private:
    rlimit saved_{};
    bool limited_ = false;
    bool full_ = false;
    std::vector<int> fds_;
};

}  // namespace kelvra::test
