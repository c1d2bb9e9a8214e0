// SaveInternal.h - what the parts of a save share: the targets a file's bytes go to, the
// pipeline that carries fltSave's bytes there through a buffered kernel file, and the TGA 2.0
// extension area and footer that end the file.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "HostInternal.h"

namespace tgahost {

// ---- Targets (SavePipeline.cpp)

// Where a saved file's bytes go, in order.
class SaveTarget {
public:
    virtual ~SaveTarget() = default;
    // 0 when every byte was taken, else an errno. A target that has words of its own for a
    // failure (a limit) leaves them in `failure`.
    virtual int Put(const uint8_t* bytes, uint64_t count) = 0;
    Failure failure;
};

// An open descriptor, which stays the caller's.
class DescriptorTarget final : public SaveTarget {
public:
    explicit DescriptorTarget(int descriptor) : descriptor_(descriptor) {}
    int Put(const uint8_t* bytes, uint64_t count) override;

private:
    int descriptor_;
};

// A caller's write function.
class FunctionTarget final : public SaveTarget {
public:
    FunctionTarget(TgaWriteFunction write, void* context) : write_(write), context_(context) {}
    int Put(const uint8_t* bytes, uint64_t count) override;

private:
    TgaWriteFunction write_;
    void* context_;
};

// A memory sink of the kernel, refused past `limit` bytes.
class MemoryTarget final : public SaveTarget {
public:
    explicit MemoryTarget(uint64_t limit) : limit_(limit) {}
    MemoryTarget(const MemoryTarget&) = delete;
    MemoryTarget& operator=(const MemoryTarget&) = delete;
    ~MemoryTarget() override { Close(); }
    bool Open();
    int Put(const uint8_t* bytes, uint64_t count) override;
    void Close();
    MemoryFile& Sink() { return sink_; }

private:
    MemoryFile sink_;
    int64_t handle_ = -1;
    uint64_t limit_;
    uint64_t size_ = 0;
};

// ---- The pipeline (SavePipeline.cpp)

// What the host library changes in the header the filter wrote.
struct HeaderChanges {
    int descriptor = -1; // the byte the header's descriptor takes; negative: as the filter wrote it
    // An image ID to put after the header, whose ID length then says so.
    const uint8_t* imageId = nullptr;
    uint8_t imageIdLength = 0;
    bool Any() const { return descriptor >= 0 || imageIdLength != 0; }
};

// Carries a file's bytes to the target in order, counting them, and makes the header's changes
// as it passes: the header goes once it is whole, changed, with the image ID after it.
class SavePipeline {
public:
    SavePipeline(SaveTarget& target, const HeaderChanges& changes) : target_(target), changes_(changes) {}
    // The kernel stream file's receiver; `context` is the pipeline.
    static int32_t Receive(void* context, const uint8_t* bytes, uint64_t count);
    int Write(const uint8_t* bytes, uint64_t count);
    // Bytes carried so far, the image ID among them: the file offset of the next byte.
    uint64_t Offset() const { return offset_; }

private:
    int Put(const uint8_t* bytes, uint64_t count);
    int PutHeader();

    SaveTarget& target_;
    HeaderChanges changes_;
    uint8_t header_[TGA_HEADER_SIZE] = {};
    uint64_t headerHeld_ = 0; // the filter's header bytes held until the header is whole
    uint64_t offset_ = 0;
};

// A buffered kernel file over a pipeline, removed when it goes.
class KernelStream {
public:
    KernelStream() = default;
    KernelStream(const KernelStream&) = delete;
    KernelStream& operator=(const KernelStream&) = delete;
    ~KernelStream();
    bool Open(SavePipeline& pipeline);
    const char* Name() const { return name_; }
    // The errno of the file's first failure, 0 when none.
    int32_t SystemError() const;

private:
    char name_[KERNEL_STREAM_NAME_CAPACITY] = {};
};

// ---- The end of the file (Extension.cpp)

// What the extension area says besides the caller's metadata.
struct ExtensionFacts {
    const TgaMetadata* metadata = nullptr;
    std::time_t time = 0;
    int32_t attributeType = TGA_ATTRIBUTES_NONE;
    uint64_t postageStampOffset = 0; // 0: none
};

Failure CheckMetadata(const TgaMetadata* metadata);
// The 32-bit offsets of the footer and extension area can point at an area this far into a file.
bool FitsTheFooter(uint64_t offset);
// The extension area, and the footer of a file whose extension area begins at `extensionOffset`.
void AppendExtensionArea(const ExtensionFacts& facts, std::vector<uint8_t>& bytes);
void AppendFooter(uint64_t extensionOffset, std::vector<uint8_t>& bytes);

} // namespace tgahost
