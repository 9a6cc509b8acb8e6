// The setup listings of the demonstration setups in tests/listings: each setup file is loaded by
// the station's start-up, listed into a file and over LIST on the local BXP connection, and both
// are compared byte for byte with the listing checked in beside it (reviewed by hand once).
// ZAVO_WRITE_LISTINGS=1 writes the listings found instead, for a review after a change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "mainprogram/core/apprunner.h"
#include "mainprogram/core/setuplisting.h"
#include "mainprogram/core/tests/bxptest.h"
#include "platform/files/boardpath.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/sim/corvanetx.h"
#include "ports/coms.h"
#include "platform/text/strings.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "testsupport/buildtree.h"
#include "testsupport/ports.h"
#include "testsupport/vclockrun.h"

namespace {

std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Listings() { return (testsupport::SourceDir() / "mainprogram" / "core" / "tests" / "listings").string(); }

class ListingGolden : public bxptest::ServerTest {
protected:
    void SetUp() override {
        testsupport::ChoosePortOffset(52732);
        bxptest::ServerTest::SetUp();
    }
    void TearDown() override {
        if (m_started)
            testsupport::OnThread([&] {
                m_runner.ShutDown();
                return 0;
            });
        bxptest::ServerTest::TearDown();
        sim::Detach(&m_Transmitter);
        testsupport::KeepTimeMovingAtExit();
    }

    // The station started with the demonstration setup of this name.
    void Start(const std::string& name) {
        std::string setup = ReadHost(Listings() + "/" + name + ".ett");
        ASSERT_FALSE(setup.empty()) << name;
        const std::string version = WideToAnsi(GetStationVersion().GetString());
        setup.replace(setup.find("@VERSION@"), 9, version);
        std::string host;
        MapBoardPath(TSetup::GetFilePath().GetString(), host);
        std::ofstream(host, std::ios::binary) << setup;
        // The satellite transmitter of the station with its devices answers on COM4:.
        ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:sat"));
        ASSERT_TRUE(sim::AttachToPort(L"COM4:", &m_Transmitter));
        // The demonstration stations have serial ports up to COM8:.
        for (int port = 1; port <= 8; ++port) {
            if (!Coms.IsPort(port)) {
                ASSERT_TRUE(Coms.AddPort(port, L"", nullptr, nullptr));
            }
        }
        testsupport::OnThread([&] {
            m_runner.StartUp();
            return 0;
        });
        m_started = true;
        Station.SetStationName(L"Riverside");
    }

    // The listing in a file and over LIST are the golden listing of the setup.
    void Compare(const std::string& name) {
        ASSERT_TRUE(WriteSetupListingFile(L"\\Flash Disk\\listing.txt"));
        std::string host;
        MapBoardPath(L"\\Flash Disk\\listing.txt", host);
        const std::string listed = ReadHost(host);
        const std::string golden = Listings() + "/" + name + ".txt";
        if (const char* write = std::getenv("ZAVO_WRITE_LISTINGS"); write && *write == '1')
            std::ofstream(golden, std::ios::binary) << listed;
        EXPECT_EQ(ReadHost(golden), listed);
        Client(R"(
m = c.special_messages(10, '', 'ann', None)
texts = [t for n, t, f in m]
assert list(m[-1]) == ['Riverside.txt', None, True], m[-1]
golden = open()" + std::string("'") + golden + R"(', 'rb').read().decode('latin-1')
got = ''.join(texts[:-1])
assert got == golden, (len(got), len(golden), [i for i in range(min(len(got), len(golden))) if got[i] != golden[i]][:1])
)");
    }

    sim::CorvaneTransmitter m_Transmitter;
    TAppRunner m_runner;
    bool m_started = false;
};

TEST_F(ListingGolden, EveryMeasurementAndInputType) {
    Start("types");
    Compare("types");
}

TEST_F(ListingGolden, OutputsCarryingEveryKindOfTag) {
    Start("tags");
    Compare("tags");
}

TEST_F(ListingGolden, AStationWithItsDevices) {
    Start("devices");
    Compare("devices");
}

}  // namespace
