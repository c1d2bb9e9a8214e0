/* Compiled as C11: the public headers must be usable from C hosts. */
#include "ImgKernel.h"
#include "ImgKernelFiles.h"
#include "TgaFilter.h"

/* ImgKernel.h names the records by their tags alone: the kernel's prototype must take the very
 * types TgaFilter.h defines, or this assignment is refused. */
void (*const cHeaderCheckSetPalette)(Bitmap*, const PaletteEntry*, int32_t) = KernelSetPalette;

int32_t CHeaderCheck(FilterLoadRequest* request)
{
    return request->bitmap != NULL ? fltLoad(request) : STATUS_NULL_ARGUMENT;
}
