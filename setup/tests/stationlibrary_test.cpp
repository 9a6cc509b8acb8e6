// Loading the library (as listing the tests does, at build time, without a station) makes no
// station; a station that is there gets its load work as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files/root.h"
#include "testsupport/listing.h"

namespace {

TEST(StationLibrary, LoadingMakesNoStationFolder) {
    const std::string folder = StationRoot() + "/empty";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const std::string later = folder + "/later", temporary = folder + "/zavo-test-XXXXXX";
    for (const char* root : {static_cast<const char*>(nullptr), later.c_str(), temporary.c_str()}) {
        SCOPED_TRACE(root ? root : "unset");
        ASSERT_EQ(0, testsupport::ListTestsIn(folder, root));
        EXPECT_EQ(std::vector<std::string>{}, testsupport::NamesIn(folder));
    }
}

// The option files of the built-in lists are written at load when the station is there.
TEST(StationLibrary, LoadingWritesTheOptionListsOfAStationThatIsThere) {
    const std::string names = StationRoot() + "/Flash Disk/Names.txt";
    ::unlink(names.c_str());
    ASSERT_EQ(0, testsupport::ListTestsIn(StationRoot(), StationRoot().c_str()));
    struct stat st;
    EXPECT_EQ(0, ::stat(names.c_str(), &st));
}

}  // namespace
