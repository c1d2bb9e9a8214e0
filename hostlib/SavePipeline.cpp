// SavePipeline.cpp - a save's bytes on their way out: from the buffered kernel file fltSave
// writes, through the pipeline that sets the header's descriptor and puts the image ID after
// it, to a descriptor, a caller's function or memory.
#include <algorithm>
#include <cerrno>

#include "KernelSystem.h"
#include "SaveInternal.h"

namespace tgahost {

int DescriptorTarget::Put(const uint8_t* bytes, uint64_t count)
{
    while (count > 0) {
        const int64_t wrote = kernel_system::Write(descriptor_, bytes, std::min<uint64_t>(count, uint64_t{1} << 30));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        if (wrote == 0)
            return EIO;
        bytes += wrote;
        count -= static_cast<uint64_t>(wrote);
    }
    return 0;
}

int FunctionTarget::Put(const uint8_t* bytes, uint64_t count)
{
    const int32_t answer = write_(context_, bytes, count);
    return answer == 0 ? 0 : answer > 0 ? answer : EIO;
}

bool MemoryTarget::Open()
{
    if (!sink_.Sink(0))
        return false;
    handle_ = KernelOpen(sink_.Name(), KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_PERMISSION_WRITE);
    return handle_ != -1;
}

int MemoryTarget::Put(const uint8_t* bytes, uint64_t count)
{
    if (count > limit_ - size_) {
        failure = Failure::Because(TGA_HOST_ERROR_LIMIT, "the file passes the limit of " + MiB(limit_));
        return EFBIG;
    }
    if (KernelWrite(handle_, bytes, static_cast<int64_t>(count)) != static_cast<int64_t>(count)) {
        failure = Failure::Because(TGA_HOST_ERROR_NO_MEMORY, "out of memory for the file");
        return ENOMEM;
    }
    size_ += count;
    return 0;
}

void MemoryTarget::Close()
{
    if (handle_ != -1)
        KernelClose(handle_);
    handle_ = -1;
}

int32_t SavePipeline::Receive(void* context, const uint8_t* bytes, uint64_t count)
{
    return static_cast<SavePipeline*>(context)->Write(bytes, count);
}

int SavePipeline::Write(const uint8_t* bytes, uint64_t count)
{
    if (changes_.Any() && headerHeld_ < TGA_HEADER_SIZE) {
        const uint64_t taken = std::min<uint64_t>(count, TGA_HEADER_SIZE - headerHeld_);
        std::copy(bytes, bytes + taken, header_ + headerHeld_);
        headerHeld_ += taken;
        bytes += taken;
        count -= taken;
        if (headerHeld_ < TGA_HEADER_SIZE)
            return 0;
        if (const int error = PutHeader(); error != 0)
            return error;
    }
    return count == 0 ? 0 : Put(bytes, count);
}

int SavePipeline::Put(const uint8_t* bytes, uint64_t count)
{
    if (const int error = target_.Put(bytes, count); error != 0)
        return error;
    offset_ += count;
    return 0;
}

// The filter writes no image ID (its ID length is 0), so the ID goes straight after the header,
// before the colour map and pixels the header's offsets then place after it.
int SavePipeline::PutHeader()
{
    if (changes_.descriptor >= 0)
        header_[TGA_DESCRIPTOR_AT] = static_cast<uint8_t>(changes_.descriptor);
    if (changes_.imageIdLength != 0)
        header_[TGA_ID_LENGTH_AT] = changes_.imageIdLength;
    if (const int error = Put(header_, TGA_HEADER_SIZE); error != 0)
        return error;
    return changes_.imageIdLength == 0 ? 0 : Put(changes_.imageId, changes_.imageIdLength);
}

KernelStream::~KernelStream()
{
    if (name_[0] != 0)
        KernelRemoveStreamFile(name_);
}

bool KernelStream::Open(SavePipeline& pipeline)
{
    return KernelCreateTargetStreamFile(&SavePipeline::Receive, &pipeline, 0, name_) == 1;
}

int32_t KernelStream::SystemError() const
{
    int32_t error = 0;
    KernelStreamFileResult(name_, &error, nullptr);
    return error;
}

} // namespace tgahost
