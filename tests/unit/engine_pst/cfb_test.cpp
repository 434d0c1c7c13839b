// The compound file writer, read back by a reader of our own that follows the sector chains and
// checks the directory tree, and by Python's olefile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "cfb/compound_file.hpp"
#include "cfb_reader.hpp"
#include "test_items.hpp"

namespace {
using namespace cfb_test;

TEST(CompoundFile, StreamsOfEverySizeReadBackWithAValidTree) {
    vanta::cfb::CompoundFileWriter writer;
    std::map<std::string, std::string> want;
    // Sizes around the mini-sector, the cut-off to full sectors and one sector.
    const std::size_t sizes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 70000};
    int n = 0;
    for (std::size_t size : sizes) {
        std::string name = "s" + std::to_string(n++);
        want[name] = pst_test::bytes_of(size, static_cast<unsigned>(size));
        writer.add_stream(writer.kRoot, name, want[name]);
    }
    int storage = writer.add_storage(writer.kRoot, "__recip_version1.0_#00000000");
    for (int i = 0; i < 37; ++i) {  // enough siblings for a tree with a partial last level
        std::string name = "__substg1.0_" + std::to_string(3000 + i);
        want["__recip_version1.0_#00000000/" + name] = "value " + std::to_string(i);
        writer.add_stream(storage, name, want["__recip_version1.0_#00000000/" + name]);
    }
    CfbRead read = read_cfb(writer.build());
    EXPECT_TRUE(read.problems.empty()) << read.problems.front();
    EXPECT_EQ(read.streams, want);
}

TEST(CompoundFile, LargeFileNeedsMoreThanTheHeaderFatList) {
    // 109 FAT sectors cover about 7 MB; beyond that the FAT list continues in DIFAT sectors.
    vanta::cfb::CompoundFileWriter writer;
    std::string big = pst_test::bytes_of(9 << 20, 7);
    writer.add_stream(writer.kRoot, "big", big);
    writer.add_stream(writer.kRoot, "small", "tiny");
    std::string file = writer.build();
    EXPECT_GT(u32(file, 72), 0u) << "DIFAT sectors";
    CfbRead read = read_cfb(file);
    EXPECT_TRUE(read.problems.empty()) << read.problems.front();
    EXPECT_EQ(read.streams["big"], big);
    EXPECT_EQ(read.streams["small"], "tiny");

    const std::string python = pst_test::python_with_olefile();
    ASSERT_FALSE(python.empty()) << pst_test::kNoOlefile;
    auto dir = pst_test::scratch("cfb");
    std::ofstream(dir / "big.cfb", std::ios::binary) << file;
    std::string listing = pst_test::capture(python +
                                            " -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                                            "print(sorted((('/'.join(e), o.get_size('/'.join(e))) for e in o.listdir())))\" " +
                                            (dir / "big.cfb").string() + " 2>&1");
    EXPECT_EQ(listing, "[('big', " + std::to_string(big.size()) + "), ('small', 4)]\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
