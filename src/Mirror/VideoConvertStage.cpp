/*
 * Turns grabbed pictures into leased I420 pictures, alternating between two slots. Changed parts
 * are added to both slots, but a conversion uses up only those of the slot it writes, so
 * noteChanged() has to come before convert() for the same grab. The lease counts, under their
 * mutex, are what the capture and encode threads share here.
 */
#include "Mirror/VideoConvertStage.h"

namespace kelvra {

bool VideoConvertStage::configure(int width, int height, bool inHalves, bool libswscaleOnly,
                                  bool changedPartsOnly) {
    changedPartsOnly_ = changedPartsOnly;
    bool ready = true;
    for (Slot& slot : buffers_) {
        ready = ready && slot.converter.configure(width, height, inHalves);
        slot.converter.setLibswscaleOnly(libswscaleOnly);
    }
    return ready;
}

void VideoConvertStage::noteChanged(const std::vector<ScreenRect>& parts) {
    for (Slot& slot : buffers_) {
        // With 250 parts pending, 10 more make 260, over 256: the list then stops growing until
        // the next conversion clears it.
        if (slot.unconverted.size() + parts.size() > kMaxUnconvertedParts)
            slot.unconvertedAll = true;
        else if (!slot.unconvertedAll)
            slot.unconverted.insert(slot.unconverted.end(), parts.begin(), parts.end());
    }
}

ConvertedPicture VideoConvertStage::convert(const BgraImage& picture, uint64_t id, bool repeat) {
    // A repeat reuses the picture converted already; else it goes into the other converter
    // (the encode stage may be reading the last one), once no lease on it is left.
    int index = lastHanded_;
    if (!(repeat && buffers_[index].id == id)) {
        index = 1 - lastHanded_;
        {
            std::unique_lock<std::mutex> lock(leases_->mutex);
            // Only lease(), on this same thread, raises a count, so a zero seen here stays zero
            // while the slot is written.
            leases_->returned.wait(lock, [&] { return leases_->count[index] == 0; });
        }
        Slot& slot = buffers_[index];
        const bool partly = changedPartsOnly_ && !slot.unconvertedAll;
        const bool converted =
            slot.converter.convert(picture, partly ? &slot.unconverted : nullptr);
        slot.unconverted.clear();
        // A failed conversion may leave the slot half written: the next one redoes it whole, and
        // id 0 matches no numbered picture.
        slot.unconvertedAll = !converted;
        slot.id = converted ? id : 0;
        if (!converted) return {};
    }
    lastHanded_ = index;
    return lease(index);
}

ConvertedPicture VideoConvertStage::lease(int index) {
    {
        std::lock_guard<std::mutex> lock(leases_->mutex);
        ++leases_->count[index];
    }
    ConvertedPicture p;
    p.picture_ = buffers_[index].converter.picture();
    // The deleter runs even for a null pointer, and its own hold on the counts lets a lease
    // outlive the stage.
    p.lease_ = std::shared_ptr<void>(nullptr, [leases = leases_, index](void*) {
        {
            std::lock_guard<std::mutex> lock(leases->mutex);
            --leases->count[index];
        }
        leases->returned.notify_all();
    });
    return p;
}

}  // namespace kelvra
