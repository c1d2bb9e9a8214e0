/* Prints "name size" for each record of TgaHost.h the Python package declares through ctypes,
 * and "record.field offset" for each of their fields, as this compiler lays them out; then
 * "NAME value" for each constant the package mirrors. */
#include <stddef.h>
#include <stdio.h>

#include "TgaHost.h"

/* The # turns the argument into text as written, and the neighbouring literals join into one
   format, such as "TgaPicture %zu". The size includes padding at the end, which no field offset
   would show. */
#define RECORD(type) printf(#type " %zu\n", sizeof(type))
/* The offset tells where a field starts, not its type or width: an int32_t changed to uint32_t
   prints the same line. Bit-fields cannot be listed, as offsetof does not accept them. */
#define FIELD(type, field) printf(#type "." #field " %zu\n", offsetof(type, field))
/* Here # keeps the name unexpanded for the text, while the second use expands to the value. The
   cast lets one format serve integers of different types; a negative constant would wrap, so -1
   prints as 18446744073709551615. */
#define CONSTANT(name) printf(#name " %llu\n", (unsigned long long)(name))

/* Names are resolved by the compiler, so a record, field or constant renamed in the header stops
   the build instead of silently dropping a line from the output. */
int main(void)
{
    /* Field lines carry their record's name, which keeps equal field names apart, such as width in
       TgaPicture and in TgaFileFacts. */
    RECORD(TgaHostError);
    FIELD(TgaHostError, code);
    FIELD(TgaHostError, hasStatus);
    FIELD(TgaHostError, status);
    FIELD(TgaHostError, systemError);
    FIELD(TgaHostError, message);

    RECORD(TgaPicture);
    FIELD(TgaPicture, width);
    FIELD(TgaPicture, height);
    FIELD(TgaPicture, form);
    FIELD(TgaPicture, channels);
    FIELD(TgaPicture, stride);
    FIELD(TgaPicture, pixels);
    FIELD(TgaPicture, paletteSize);
    FIELD(TgaPicture, palette);
    FIELD(TgaPicture, imageHeight);
    FIELD(TgaPicture, firstRow);
    FIELD(TgaPicture, storage);

    /* A field that is not listed here gets no line of its own. It shows at most through the
       offsets after it or the record's size, and not even there if it fits into padding, so a new
       field needs a new line. */
    RECORD(TgaLoadOptions);
    FIELD(TgaLoadOptions, form);
    FIELD(TgaLoadOptions, firstRow);
    FIELD(TgaLoadOptions, rowCount);
    FIELD(TgaLoadOptions, readBufferSize);
    FIELD(TgaLoadOptions, maxBytes);
    FIELD(TgaLoadOptions, maxPixels);
    FIELD(TgaLoadOptions, threads);
    FIELD(TgaLoadOptions, alpha);

    RECORD(TgaSaveOptions);
    FIELD(TgaSaveOptions, depth);
    FIELD(TgaSaveOptions, rle);
    FIELD(TgaSaveOptions, maxBytes);
    FIELD(TgaSaveOptions, plan);
    FIELD(TgaSaveOptions, origin);
    FIELD(TgaSaveOptions, plain);
    FIELD(TgaSaveOptions, thumbnail);
    FIELD(TgaSaveOptions, metadata);

    RECORD(TgaMetadata);
    FIELD(TgaMetadata, author);
    FIELD(TgaMetadata, comments);
    FIELD(TgaMetadata, jobName);
    FIELD(TgaMetadata, jobHours);
    FIELD(TgaMetadata, jobMinutes);
    FIELD(TgaMetadata, jobSeconds);
    FIELD(TgaMetadata, aspectNumerator);
    FIELD(TgaMetadata, aspectDenominator);
    FIELD(TgaMetadata, gammaNumerator);
    FIELD(TgaMetadata, gammaDenominator);
    FIELD(TgaMetadata, hasKeyColour);
    FIELD(TgaMetadata, keyColour);
    FIELD(TgaMetadata, time);
    FIELD(TgaMetadata, imageId);
    FIELD(TgaMetadata, imageIdLength);

    /* Whatever a member's type is, only its start is printed; nothing inside it is listed. */
    RECORD(TgaSavePlan);
    FIELD(TgaSavePlan, depth);
    FIELD(TgaSavePlan, losses);
    FIELD(TgaSavePlan, warning);
    FIELD(TgaSavePlan, picture);
    FIELD(TgaSavePlan, internal);

    /* Two neighbours of the same type could trade places without changing the record's size. Only
       their separate offsets show it, which is why even a list this long names them one by one. */
    RECORD(TgaFileFacts);
    FIELD(TgaFileFacts, formatId);
    FIELD(TgaFileFacts, width);
    FIELD(TgaFileFacts, height);
    FIELD(TgaFileFacts, bitsPerPixel);
    FIELD(TgaFileFacts, imageSize);
    FIELD(TgaFileFacts, compression);
    FIELD(TgaFileFacts, viewPerspective);
    FIELD(TgaFileFacts, paletteFlag);
    FIELD(TgaFileFacts, flags);
    FIELD(TgaFileFacts, imageType);
    FIELD(TgaFileFacts, colourMapType);
    FIELD(TgaFileFacts, firstEntryIndex);
    FIELD(TgaFileFacts, colourMapLength);
    FIELD(TgaFileFacts, entrySize);
    FIELD(TgaFileFacts, xOrigin);
    FIELD(TgaFileFacts, yOrigin);
    FIELD(TgaFileFacts, descriptor);
    FIELD(TgaFileFacts, attributeBits);
    FIELD(TgaFileFacts, rightToLeft);
    FIELD(TgaFileFacts, topToBottom);
    FIELD(TgaFileFacts, form);
    FIELD(TgaFileFacts, fileSize);
    FIELD(TgaFileFacts, idLength);
    FIELD(TgaFileFacts, idIsText);
    FIELD(TgaFileFacts, imageId);
    FIELD(TgaFileFacts, hasFooter);
    FIELD(TgaFileFacts, extensionOffset);
    FIELD(TgaFileFacts, developerOffset);
    FIELD(TgaFileFacts, hasExtension);
    FIELD(TgaFileFacts, author);
    FIELD(TgaFileFacts, date);
    FIELD(TgaFileFacts, software);
    FIELD(TgaFileFacts, comments);
    FIELD(TgaFileFacts, jobName);
    FIELD(TgaFileFacts, jobTime);
    FIELD(TgaFileFacts, keyColour);
    FIELD(TgaFileFacts, pixelAspectNumerator);
    FIELD(TgaFileFacts, pixelAspectDenominator);
    FIELD(TgaFileFacts, gammaNumerator);
    FIELD(TgaFileFacts, gammaDenominator);
    FIELD(TgaFileFacts, colourCorrectionOffset);
    FIELD(TgaFileFacts, postageStampOffset);
    FIELD(TgaFileFacts, scanLineOffset);
    FIELD(TgaFileFacts, postageStampWidth);
    FIELD(TgaFileFacts, postageStampHeight);
    FIELD(TgaFileFacts, attributeType);
    FIELD(TgaFileFacts, alpha);
    FIELD(TgaFileFacts, problems);

    RECORD(TgaFileCheck);
    FIELD(TgaFileCheck, damaged);
    FIELD(TgaFileCheck, pixelsEnd);
    FIELD(TgaFileCheck, problems);

    RECORD(TgaBytes);
    FIELD(TgaBytes, data);
    FIELD(TgaBytes, size);
    FIELD(TgaBytes, name);

    /* Values come out in decimal however the header spells them: 0x20 would print as 32. A reader
       has to compare numbers, not text from the header. */
    CONSTANT(TGA_HOST_OK);
    CONSTANT(TGA_HOST_ERROR_FILTER);
    CONSTANT(TGA_HOST_ERROR_ARGUMENT);
    CONSTANT(TGA_HOST_ERROR_LIMIT);
    CONSTANT(TGA_HOST_ERROR_NO_MEMORY);
    CONSTANT(TGA_HOST_ERROR_UNSUPPORTED);
    CONSTANT(TGA_HOST_ERROR_FILE);
    CONSTANT(TGA_HOST_ERROR_LIBRARY);
    CONSTANT(TGA_HOST_ERROR_INCONSISTENT);
    CONSTANT(TGA_HOST_MESSAGE_CAPACITY);
    CONSTANT(TGA_FORM_GREY);
    CONSTANT(TGA_FORM_GREY_ALPHA);
    CONSTANT(TGA_FORM_INDEXED);
    CONSTANT(TGA_FORM_RGB);
    CONSTANT(TGA_FORM_RGBA);
    CONSTANT(TGA_HOST_TEXT_CAPACITY);
    CONSTANT(TGA_HOST_IMAGE_ID_CAPACITY);
    CONSTANT(TGA_EXTENSION_COMMENT_LINES);
    CONSTANT(TGA_EXTENSION_COMMENT_SIZE);
    CONSTANT(TGA_HOST_COMMENT_CAPACITY);
    CONSTANT(TGA_FILE_ALPHA_NONE);
    CONSTANT(TGA_FILE_ALPHA_STRAIGHT);
    CONSTANT(TGA_FILE_ALPHA_PREMULTIPLIED);
    CONSTANT(TGA_FILE_ALPHA_UNDECLARED);
    CONSTANT(TGA_LOAD_NATIVE);
    CONSTANT(TGA_LOAD_DIRECT);
    CONSTANT(TGA_LOAD_RGB_OR_RGBA);
    CONSTANT(TGA_LOAD_RGBA);
    /* Byte and pixel limits can pass 32 bits; unsigned long long has at least 64, so such a value
       is printed whole. */
    CONSTANT(TGA_HOST_DEFAULT_MAX_BYTES);
    CONSTANT(TGA_HOST_DEFAULT_MAX_PIXELS);
    CONSTANT(TGA_ALPHA_AUTO);
    CONSTANT(TGA_ALPHA_KEEP);
    CONSTANT(TGA_ALPHA_OPAQUE);
    CONSTANT(TGA_HOST_NO_LIMIT);
    CONSTANT(TGA_HOST_DEFAULT_RLE);
    CONSTANT(TGA_SAVE_BOTTOM_LEFT);
    CONSTANT(TGA_SAVE_TOP_LEFT);
    CONSTANT(TGA_MAX_ID_LENGTH);
    CONSTANT(TGA_HEADER_SIZE);
    CONSTANT(TGA_COLOUR_MAP_TYPE_AT);
    CONSTANT(TGA_IMAGE_TYPE_AT);
    CONSTANT(TGA_HAS_COLOUR_MAP);
    CONSTANT(TGA_TYPE_COLOUR_MAPPED);
    CONSTANT(TGA_TYPE_TRUE_COLOUR);
    CONSTANT(TGA_TYPE_GREY);
    CONSTANT(TGA_TYPE_RLE_BIT);
    CONSTANT(TGA_MAX_COLOURS);
    /* Success says only that the lines were printed. The program compares nothing itself, so a
       mismatch has to be found by whoever reads the output. */
    return 0;
}
