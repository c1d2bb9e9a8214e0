/* Compiled as C11: the public headers must be usable from C hosts. Each is also compiled alone
 * (tests/CMakeLists.txt), so that each includes what it uses. */
#include "ImgKernel.h"
#include "ImgKernelFiles.h"
#include "TgaFilter.h"
#include "TgaFormat.h"
#include "TgaHost.h"

/* ImgKernel.h names the records by their tags alone: the kernel's prototype must take the very
 * types TgaFilter.h defines, or this assignment is refused. */
void (*const cHeaderCheckSetPalette)(Bitmap*, const PaletteEntry*, int32_t) = KernelSetPalette;

/* The format's readers and writers are C as they are C++. */
TgaHeader cHeaderCheckHeader(const uint8_t* bytes)
{
    TgaHeader header = TgaReadHeader(bytes);
    header.descriptor = (uint8_t)(header.descriptor | TGA_DESCRIPTOR_TOP_TO_BOTTOM);
    return header;
}

/* So are the header's rules: where the pixels begin, and what FileInfo reports of a header. */
uint64_t cHeaderCheckPixelsOffset(const uint8_t* bytes, FileInfo* info)
{
    const TgaHeader header = TgaReadHeader(bytes);
    TgaFileInfoOfHeader(&header, info);
    return TgaPixelsOffset(&header);
}

int32_t CHeaderCheck(FilterLoadRequest* request)
{
    return request->bitmap != NULL ? fltLoad(request) : STATUS_NULL_ARGUMENT;
}
