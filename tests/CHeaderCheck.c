/* Compiled as C11: the public headers must be usable from C hosts. */
#include "ImgKernel.h"
#include "TgaFilter.h"

int32_t CHeaderCheck(FilterLoadRequest* request)
{
    return request->bitmap != NULL ? fltLoad(request) : STATUS_NULL_ARGUMENT;
}
