/* Prints "name size" for each record of TgaHost.h the Python package declares through ctypes,
 * and "record.field offset" for each of their fields, as this compiler lays them out. */
#include <stddef.h>
#include <stdio.h>

#include "TgaHost.h"

#define RECORD(type) printf(#type " %zu\n", sizeof(type))
#define FIELD(type, field) printf(#type "." #field " %zu\n", offsetof(type, field))

int main(void)
{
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

    RECORD(TgaLoadOptions);
    FIELD(TgaLoadOptions, form);
    FIELD(TgaLoadOptions, firstRow);
    FIELD(TgaLoadOptions, rowCount);
    FIELD(TgaLoadOptions, readBufferSize);
    FIELD(TgaLoadOptions, maxBytes);
    FIELD(TgaLoadOptions, maxPixels);
    FIELD(TgaLoadOptions, threads);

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

    RECORD(TgaSavePlan);
    FIELD(TgaSavePlan, depth);
    FIELD(TgaSavePlan, losses);
    FIELD(TgaSavePlan, warning);
    FIELD(TgaSavePlan, picture);
    FIELD(TgaSavePlan, internal);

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

    RECORD(TgaBytes);
    FIELD(TgaBytes, data);
    FIELD(TgaBytes, size);
    FIELD(TgaBytes, name);
    return 0;
}
