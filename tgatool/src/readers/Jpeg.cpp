// Jpeg.cpp - JPEG through libjpeg-turbo: the header judged before jpeg_start_decompress
// reserves anything, the whole-image buffers of progressive and multi-scan files held to the
// storage limit that the picture leaves (and such a file walked first: a cut one, or one of
// more scans than its picture is worth, refused before they are reserved), and the rows decoded
// straight into the picture. A file that ends before its last marker is refused: the source
// never invents an end of image.
//
// libjpeg reports errors through error_exit, which jumps back to the setjmp of the phase that
// runs; every phase holds only plain locals.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "Formats.h"
#include "ReaderSupport.h"

namespace tgatool {

namespace {

constexpr const char* kName = "JPEG";
// A progressive file of more scans than this is a bomb: each scan may cost a pass over the image.
constexpr int kMostScans = 1000;
// Working memory a decoder always has, whatever the picture leaves of the storage limit.
constexpr uint64_t kLeastWorkingMemory = uint64_t{16} << 20;
constexpr int kApp1 = JPEG_APP0 + 1;

struct JpegErrors {
    jpeg_error_mgr manager; // first: libjpeg sees only this part
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    const char* ownWords;   // a refusal of ours, in place of libjpeg's message
    bool endsEarly;
};

[[noreturn]] void OnError(j_common_ptr common)
{
    auto* errors = reinterpret_cast<JpegErrors*>(common->err);
    (*common->err->format_message)(common, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings (corrupt data libjpeg can read past) and traces are not shown.
void OnMessage(j_common_ptr, int) {}

[[noreturn]] void Refuse(j_common_ptr common, const char* words)
{
    reinterpret_cast<JpegErrors*>(common->err)->ownWords = words;
    ERREXIT(common, JERR_INPUT_EOF);
    std::abort(); // ERREXIT does not return
}

// The bytes in memory, with no end of image made up where they stop.
void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr decompress)
{
    auto* errors = reinterpret_cast<JpegErrors*>(decompress->err);
    errors->endsEarly = true;
    Refuse(reinterpret_cast<j_common_ptr>(decompress), kEndsTooEarly);
}

void SkipInput(j_decompress_ptr decompress, long count)
{
    jpeg_source_mgr* source = decompress->src;
    if (count <= 0)
        return;
    if (static_cast<unsigned long>(count) > source->bytes_in_buffer)
        FillInput(decompress);
    source->next_input_byte += count;
    source->bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) {}

void OnProgress(j_common_ptr common)
{
    auto* decompress = reinterpret_cast<j_decompress_ptr>(common);
    if (decompress->input_scan_number > kMostScans)
        Refuse(common, "more than 1000 scans, each a pass over the picture");
}

struct JpegJob {
    jpeg_decompress_struct decompress;
    JpegErrors errors;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    int orientation; // of the first APP1 segment that holds EXIF
};

// An APP1 segment, skipped as libjpeg skips it, its EXIF orientation read where it lies in the
// file's bytes: nothing of it is copied.
boolean OnApp1(j_decompress_ptr decompress)
{
    jpeg_source_mgr* source = decompress->src;
    if (source->bytes_in_buffer < 2)
        FillInput(decompress);
    const uint64_t length = BigEndian16(source->next_input_byte);
    source->next_input_byte += 2;
    source->bytes_in_buffer -= 2;
    if (length <= 2)
        return TRUE;
    auto* orientation = static_cast<int*>(decompress->client_data);
    const uint64_t held = length - 2;
    if (*orientation == 0 && held <= source->bytes_in_buffer && held >= 6 &&
        std::memcmp(source->next_input_byte, "Exif\0\0", 6) == 0)
        *orientation = ExifOrientation(source->next_input_byte, held);
    SkipInput(decompress, static_cast<long>(held));
    return TRUE;
}

bool Create(JpegJob& job, const uint8_t* bytes, uint64_t size)
{
    job.decompress.err = jpeg_std_error(&job.errors.manager);
    job.errors.manager.error_exit = OnError;
    job.errors.manager.emit_message = OnMessage;
    if (setjmp(job.errors.jump))
        return false;
    jpeg_create_decompress(&job.decompress);
    job.source.next_input_byte = bytes;
    job.source.bytes_in_buffer = static_cast<size_t>(size);
    job.source.init_source = InitSource;
    job.source.fill_input_buffer = FillInput;
    job.source.skip_input_data = SkipInput;
    job.source.resync_to_restart = jpeg_resync_to_restart;
    job.source.term_source = TermSource;
    job.decompress.src = &job.source;
    job.progress.progress_monitor = OnProgress;
    job.decompress.progress = &job.progress;
    job.decompress.client_data = &job.orientation;
    jpeg_set_marker_processor(&job.decompress, kApp1, OnApp1);
    return true;
}

bool ReadHeader(JpegJob& job)
{
    if (setjmp(job.errors.jump))
        return false;
    jpeg_read_header(&job.decompress, TRUE);
    return true;
}

bool Start(JpegJob& job, uint64_t workingMemory)
{
    if (setjmp(job.errors.jump))
        return false;
    job.decompress.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(workingMemory, LONG_MAX));
    jpeg_start_decompress(&job.decompress);
    return true;
}

// CMYK as Adobe's encoders store it, inverted (0 is full ink), or as others do.
void CmykToRgb(const uint8_t* in, uint8_t* out, int32_t width, bool inverted)
{
    for (int32_t x = 0; x < width; ++x, in += 4, out += 3) {
        const unsigned k = inverted ? in[3] : 255u - in[3];
        for (int i = 0; i < 3; ++i) {
            const unsigned c = inverted ? in[i] : 255u - in[i];
            out[i] = static_cast<uint8_t>((c * k + 127) / 255);
        }
    }
}

// The rows into the picture; CMYK ones through `cmyk`, a row of four samples a pixel.
bool ReadRows(JpegJob& job, const TgaPicture& picture, uint8_t* cmyk)
{
    if (setjmp(job.errors.jump))
        return false;
    jpeg_decompress_struct& d = job.decompress;
    const bool inverted = d.saw_Adobe_marker != 0;
    while (d.output_scanline < d.output_height) {
        const auto y = static_cast<int64_t>(d.output_scanline);
        JSAMPROW row = cmyk != nullptr ? cmyk : RowOf(picture, y);
        if (jpeg_read_scanlines(&d, &row, 1) != 1)
            Refuse(reinterpret_cast<j_common_ptr>(&d), "no row where one was due");
        if (cmyk != nullptr)
            CmykToRgb(cmyk, RowOf(picture, y), picture.width, inverted);
    }
    jpeg_finish_decompress(&d);
    return true;
}

// The whole-image coefficient buffers of a file of several scans: 64 coefficients of two bytes
// for every block of every component, each padded to whole MCUs.
uint64_t CoefficientBytes(const jpeg_decompress_struct& d)
{
    uint64_t bytes = 0;
    for (int i = 0; i < d.num_components; ++i) {
        const jpeg_component_info& c = d.comp_info[i];
        const uint64_t across = (uint64_t{c.width_in_blocks} + static_cast<uint64_t>(c.h_samp_factor) - 1) /
                                static_cast<uint64_t>(c.h_samp_factor) * static_cast<uint64_t>(c.h_samp_factor);
        const uint64_t down = (uint64_t{c.height_in_blocks} + static_cast<uint64_t>(c.v_samp_factor) - 1) /
                              static_cast<uint64_t>(c.v_samp_factor) * static_cast<uint64_t>(c.v_samp_factor);
        bytes += across * down * sizeof(JBLOCK);
    }
    return bytes;
}

bool IsFrameMarker(uint8_t marker)
{
    // SOF0 to SOF15, but for DHT, JPG and DAC, which share the range.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The blocks a scan decodes: those of each component it names (a name the frame lacks, none;
// libjpeg refuses such a scan).
uint64_t BlocksOfScan(const jpeg_decompress_struct& d, const uint8_t* header, uint64_t length)
{
    const unsigned count = length >= 3 ? header[2] : 0;
    uint64_t blocks = 0;
    for (unsigned i = 0; i < count && 3 + 2 * uint64_t{i} < length; ++i)
        for (int c = 0; c < d.num_components; ++c)
            if (d.comp_info[c].component_id == header[3 + 2 * i])
                blocks += uint64_t{d.comp_info[c].width_in_blocks} * d.comp_info[c].height_in_blocks;
    return blocks;
}

// Where the entropy-coded data from `at` ends: at the 0xFF of the first marker that is neither a
// stuffed zero nor a restart (fill bytes before either are passed over, as libjpeg passes over
// them), or at `size`.
uint64_t EndOfEntropyData(const uint8_t* b, uint64_t size, uint64_t at)
{
    while (at < size) {
        const void* found = std::memchr(b + at, 0xFF, static_cast<size_t>(size - at));
        if (found == nullptr)
            return size;
        const uint64_t marker = static_cast<uint64_t>(static_cast<const uint8_t*>(found) - b);
        uint64_t next = marker + 1;
        while (next < size && b[next] == 0xFF)
            ++next;
        if (next >= size)
            return size;
        if (b[next] != 0x00 && (b[next] < 0xD0 || b[next] > 0xD7))
            return marker;
        at = next + 1;
    }
    return size;
}

// A file's markers walked as libjpeg's marker reader takes them, before anything is decoded:
// whether its bytes reach an end of image, and the blocks its scans decode in all.
struct ScanWalk {
    bool complete = false;
    uint64_t scans = 0;
    uint64_t blockScans = 0;
};

ScanWalk WalkScans(const jpeg_decompress_struct& d, const uint8_t* b, uint64_t size)
{
    ScanWalk walk;
    uint64_t at = 2; // past the start of image
    for (;;) {
        // Stray bytes, stuffed zeros and fill bytes up to the next marker are passed over.
        while (at < size && b[at] != 0xFF)
            ++at;
        while (at < size && b[at] == 0xFF)
            ++at;
        if (at >= size)
            return walk;
        const uint8_t marker = b[at++];
        if (marker == 0xD9) {
            walk.complete = true;
            return walk;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (at + 2 > size)
            return walk;
        const uint64_t length = BigEndian16(b + at);
        if (length < 2 || length > size - at)
            return walk; // libjpeg refuses the first and runs out of bytes in the second
        if (marker == 0xDA) {
            ++walk.scans;
            walk.blockScans += BlocksOfScan(d, b + at, length);
            at = EndOfEntropyData(b, size, at + length);
        } else {
            at += length;
        }
    }
}

// Decoding a file of several scans costs a pass over the blocks of each: at most this many
// passes over the whole picture, and this many blocks whatever the picture.
constexpr uint64_t kMostPasses = 50;
constexpr uint64_t kBlockScansAlwaysAllowed = uint64_t{1} << 24;

uint64_t AllBlocks(const jpeg_decompress_struct& d)
{
    uint64_t blocks = 0;
    for (int c = 0; c < d.num_components; ++c)
        blocks += uint64_t{d.comp_info[c].width_in_blocks} * d.comp_info[c].height_in_blocks;
    return blocks;
}

// A file of several scans keeps every coefficient until its last scan: before that memory is
// reserved, the file is walked. One that ends before its end of image is cut; one whose scans
// would decode more blocks than its picture allows is refused by the work it would take.
bool CheckScans(const jpeg_decompress_struct& d, const uint8_t* bytes, uint64_t size, JpegErrors& errors,
                ReadFailure& failure)
{
    const ScanWalk walk = WalkScans(d, bytes, size);
    if (!walk.complete) {
        errors.endsEarly = true;
        return false;
    }
    const uint64_t blocks = AllBlocks(d);
    const uint64_t most = std::max(kBlockScansAlwaysAllowed, SaturatingProduct(kMostPasses, blocks));
    if (walk.blockScans <= most)
        return true;
    failure.words = "the JPEG's " + std::to_string(walk.scans) + " scans make " +
                    std::to_string(walk.blockScans / std::max<uint64_t>(blocks, 1)) + " passes over its " +
                    std::to_string(blocks) + " blocks of coefficients, more than the " + std::to_string(kMostPasses) +
                    " tgatool decodes";
    return false;
}

} // namespace

HeaderJudgement JudgeJpeg(const uint8_t* bytes, uint64_t size, const ReadLimits& limits)
{
    // Segments after the start of image, each a marker and a length, up to the frame's.
    uint64_t at = 2;
    while (at <= kMetadataRoom) {
        if (at + 4 > size)
            return NeedMore(at + 4);
        if (bytes[at] != 0xFF) { // libjpeg passes over stray bytes to the next marker
            ++at;
            continue;
        }
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xFF || marker == 0x00) { // a fill byte, or a stray 0xFF
            ++at;
            continue;
        }
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) { // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
            return BrokenHeader(); // an end or a scan before any frame
        const uint64_t length = BigEndian16(bytes + at + 2);
        if (!IsFrameMarker(marker)) {
            if (length < 2)
                return BrokenHeader();
            at += 2 + length;
            continue;
        }
        // The frame: length, precision, height, width, components.
        if (at + 10 > size)
            return NeedMore(at + 10);
        const uint64_t height = BigEndian16(bytes + at + 5);
        const uint64_t width = BigEndian16(bytes + at + 7);
        const uint64_t components = bytes[at + 9];
        if (width == 0 || height == 0 || components == 0)
            return BrokenHeader();
        return BoundedHeader(width, height, TwiceWithRoom(width * height * components), limits);
    }
    return BrokenHeader();
}

bool ReadJpeg(const uint8_t* bytes, uint64_t size, const ReadLimits& limits, const ReadRequest&,
              Picture& result, ReadNotes& notes, ReadFailure& failure)
{
    auto job = std::make_unique<JpegJob>();
    std::memset(job.get(), 0, sizeof *job);
    auto finish = [&](bool libjpegSaid) {
        jpeg_destroy_decompress(&job->decompress);
        TgaPictureFree(&result.picture);
        if (job->errors.endsEarly)
            return EndsEarly(failure, kName);
        if (!libjpegSaid)
            return false;
        return Broken(failure, kName, job->errors.ownWords != nullptr ? job->errors.ownWords : job->errors.message);
    };
    if (!Create(*job, bytes, size) || !ReadHeader(*job))
        return finish(true);
    jpeg_decompress_struct& d = job->decompress;
    notes.orientation = job->orientation;
    const bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
    const bool grey = d.num_components == 1;
    d.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    const int32_t form = grey ? TGA_FORM_GREY : TGA_FORM_RGB;
    if (!CheckWithin(d.image_width, d.image_height, form, limits, failure))
        return finish(false);
    // Every 8 x 8 block of the first component takes at least a bit of some scan: fewer bytes
    // cannot hold the picture, and a progressive file would reserve its whole-image buffer first.
    const uint64_t blocks = uint64_t{d.comp_info[0].width_in_blocks} * d.comp_info[0].height_in_blocks;
    if (size < blocks / 8) {
        job->errors.endsEarly = true;
        return finish(false);
    }
    if (jpeg_has_multiple_scans(&d) && !CheckScans(d, bytes, size, job->errors, failure))
        return finish(false);
    // A file of several scans keeps every coefficient of the picture until the last scan: its
    // blocks, padded to whole MCUs, beside the picture.
    const uint64_t pictureBytes =
        uint64_t{d.image_width} * d.image_height * static_cast<uint64_t>(TgaFormChannels(form));
    if (jpeg_has_multiple_scans(&d) && !CheckWorkingMemory(pictureBytes, CoefficientBytes(d), limits,
                                                           "a JPEG of several scans keeps its picture's coefficients",
                                                           failure))
        return finish(false);
    // What the picture leaves of the storage limit is what libjpeg may keep of the whole image.
    const uint64_t left = limits.maxBytes > pictureBytes ? limits.maxBytes - pictureBytes : 0;
    if (!Start(*job, std::max(left, kLeastWorkingMemory)))
        return finish(true);
    if (d.output_components != (cmyk ? 4 : TgaFormChannels(form))) {
        failure.words = "broken JPEG: libjpeg gave " + std::to_string(d.output_components) + " channels";
        return finish(false);
    }
    if (!AllocateWithin(result, d.output_width, d.output_height, form, limits, failure))
        return finish(false);
    std::vector<uint8_t> cmykRow(cmyk ? static_cast<size_t>(d.output_width) * 4 : 0);
    if (!ReadRows(*job, result.picture, cmyk ? cmykRow.data() : nullptr))
        return finish(true);
    jpeg_destroy_decompress(&d);
    return true;
}

} // namespace tgatool
