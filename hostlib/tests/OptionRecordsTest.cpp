// The option records' initialisers: whatever a record held before, Init leaves the defaults,
// which behave as the library's own when a caller passes no record, and as a record zeroed by
// hand did before the initialisers came.
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "TgaHost.h"

using namespace tga_test;

namespace {

// A record as a caller's stack might leave it: no field zero.
template <typename Record>
Record Garbage()
{
    Record record;
    std::memset(&record, 0xA5, sizeof record);
    return record;
}

// 4 x 3 pixels of 32 bits whose alpha bytes are not all zero, stored bottom row first.
Bytes SmallFile()
{
    TgaBuilder file;
    file.width = 4;
    file.height = 3;
    file.pixelDepth = 32;
    file.pixels = MixedPixels(12, 4, 7);
    return file.Build();
}

TEST(OptionRecords, LoadOptionsInitLoadsAsNoOptionsDo)
{
    const Bytes file = SmallFile();
    TgaLoadOptions options = Garbage<TgaLoadOptions>();
    TgaLoadOptionsInit(&options);
    Loaded initialised;
    LoadInto(initialised, file, options);
    ASSERT_EQ(initialised.result, TGA_HOST_OK) << initialised.error.message;

    Loaded without;
    without.result = TgaHostLoadMemory(Host(), file.data(), file.size(), nullptr, &without.picture, &without.error);
    ASSERT_EQ(without.result, TGA_HOST_OK) << without.error.message;
    EXPECT_EQ(initialised.picture.form, without.picture.form);
    EXPECT_EQ(initialised.picture.height, 3) << "the whole picture, not a band";
    EXPECT_EQ(Rows(initialised.picture), Rows(without.picture));
}

TEST(OptionRecords, SaveOptionsAndMetadataInitSaveAsZeroedRecordsDid)
{
    Loaded source;
    LoadInto(source, SmallFile(), DefaultLoadOptions());
    ASSERT_EQ(source.result, TGA_HOST_OK) << source.error.message;

    TgaMetadata metadata = Garbage<TgaMetadata>();
    TgaMetadataInit(&metadata);
    metadata.time = 1700000000; // a fixed date, so that the two saves compare byte for byte
    TgaSaveOptions options = Garbage<TgaSaveOptions>();
    TgaSaveOptionsInit(&options);
    options.metadata = &metadata;
    TgaHostError error{};
    EXPECT_EQ(TgaSaveOptionsCheck(&options, &error), TGA_HOST_OK) << error.message;

    TgaMetadata zeroedMetadata{};
    zeroedMetadata.time = metadata.time;
    TgaSaveOptions zeroed{};
    zeroed.metadata = &zeroedMetadata;
    const Bytes saved = SaveToMemory(source.picture, options);
    EXPECT_EQ(saved, SaveToMemory(source.picture, zeroed));
    // Both are top-left, the default origin.
    ASSERT_GT(saved.size(), size_t{TGA_HEADER_SIZE});
    EXPECT_EQ(saved[TGA_DESCRIPTOR_AT] & TGA_DESCRIPTOR_ORIGIN_BITS, TGA_DESCRIPTOR_TOP_TO_BOTTOM);
}

TEST(OptionRecords, OutputRulesInitRefuseNothing)
{
    const std::string path = TempPath("option-records-output.tga");
    std::ofstream(path, std::ios::binary) << "old";
    TgaOutputRules rules = Garbage<TgaOutputRules>();
    TgaOutputRulesInit(&rules);
    TgaHostError error{};
    TgaOutput* output = TgaOutputCreate(path.c_str(), &rules, &error);
    ASSERT_NE(output, nullptr) << "an existing target is replaced: " << error.message;
    EXPECT_EQ(TgaOutputCommit(output, &error), TGA_HOST_OK) << error.message;
    EXPECT_EQ(ReadWholeFile(path), Bytes{});
}

} // namespace
