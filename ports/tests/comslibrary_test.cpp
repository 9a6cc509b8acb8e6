// Loading the library (as listing the tests does, at build time, without a station) makes no
// station.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files/root.h"
#include "testsupport/listing.h"

namespace {

TEST(ComsLibrary, LoadingMakesNoStationFolder) {
    const std::string folder = StationRoot() + "/empty";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const std::string later = folder + "/later", temporary = folder + "/zavo-test-XXXXXX";
    for (const char* root : {static_cast<const char*>(nullptr), later.c_str(), temporary.c_str()}) {
        SCOPED_TRACE(root ? root : "unset");
        ASSERT_EQ(0, testsupport::ListTestsIn(folder, root));
        EXPECT_EQ(std::vector<std::string>{}, testsupport::NamesIn(folder));
    }
}

}  // namespace
