// Basic programs through the local BXP server: a custom user group of ADDGROUP logs its users in
// with LOGIN_group and answers their commands with COMMAND_group (requests 96 and 104), and a
// tag of DECLARE TAG is listed, read and written like any current-data tag. A satellite random
// message rewritten by a RANDOM_ formatter reaches the simulated transmitter.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/users/users.h"
#include "basic/backend/runtime.h"
#include "basic/frontend/compiler.h"
#include "basic/frontend/lexer.h"
#include "basic/host/basic.h"
#include "bxptest.h"
#include "platform/files/atomicfile.h"
#include "platform/serial/serial.h"
#include "platform/sim/corvanetx.h"
#include "ports/coms.h"
#include "satellite/corvane.h"
#include "satellite/corvanemgr.h"
#include "testsupport/vclockrun.h"

using namespace bxptest;

namespace {

// Compiles the module into the manager's run-time context and runs the programs.
void LoadIntoManager(const std::string& text) {
    // When the compile fails, ASSERT_TRUE returns from this function with the compiler's error
    // text as the failure, so the module is never added; on success the runtime takes the program
    // through release.
    TBasicRuntime& runtime = TBasic::GetRuntime();
    TBasicLexer lexer;
    lexer.LoadText(text.data(), text.size(), CString(L"\\Flash Disk\\HOOKS.BAS"));
    auto program = std::make_unique<TBasicProgram>(CString(L"HOOKS.BAS"), &runtime);
    TBasicCompiler compiler(&runtime, &lexer, program.get());
    ASSERT_TRUE(compiler.CompileModule()) << compiler.GetErrorText().ToAnsi();
    runtime.AddModule(program.release());
    // PrepareRun comes before RunAll, so the module's top-level statements (ADDGROUP, DECLARE TAG,
    // the assignment to Last) have run before the client sends its first request.
    runtime.PrepareRun();
    runtime.RunAll();
}

class BasicThroughServer : public ServerTest {
protected:
    // The server goes down first, so no connection can call into Basic while the runtime is
    // stopped, and clearing the runtime keeps one test's modules out of the next.
    void TearDown() override {
        ServerTest::TearDown();
        TBasic::GetRuntime().StopAll();
        TBasic::GetRuntime().Clear();
    }
};

}  // namespace

TEST_F(BasicThroughServer, ACustomGroupLogsInAndAnswersCommands) {
    LoadIntoManager(
        "ADDGROUP 2, \"Observers\", 1\r\n"
        "PUBLIC FUNCTION LOGIN_Observers(Cmd, User)\r\n"
        "  LOGIN_Observers = (User = \"obs\")\r\n"
        "END FUNCTION\r\n"
        "PUBLIC FUNCTION COMMAND_Observers(Password, User, Cmd, Reply)\r\n"
        "  Reply = User & \" asked \" & Cmd\r\n"
        "  IF Cmd = \"fail\" THEN X = 1 / 0\r\n"
        "  COMMAND_Observers = -1\r\n"
        "END FUNCTION\r\n");
    // Both users are added with the same arguments, so only LOGIN_Observers' check on the name
    // tells them apart: obs is acked and other is refused, as is obs with a wrong password.
    ASSERT_TRUE(Users.Add(L"obs", L"Secret1", 3, 5, 0));
    ASSERT_TRUE(Users.Add(L"other", L"Secret1", 3, 5, 0));
    // For the "fail" command, COMMAND_Observers divides by zero after setting Reply, and the reply
    // set so far still comes back.
    Client(R"(
assert c.request([(ComRunHook, text('obs') + text('Secret1') + text('LOGIN'))]) == [(Ack, b''), (ComRunHook, b'')]
assert c.request([(ComRunHook, text('other') + text('Secret1') + text('LOGIN'))]) == [(Nak, b''), (ComRunHook, b'')]
assert c.request([(ComRunHook, text('obs') + text('wrong') + text('LOGIN'))]) == [(Nak, b''), (ComRunHook, b'')]
# Request 104: user, command, password; the reply the program made comes back.
r = c.request([(ComRunCommand, text('obs') + text('status') + text('Secret1'))])
assert r == [(ComRunCommand, text('obs asked status'))], r
r = c.request([(ComRunCommand, text('obs') + text('fail') + text('Secret1'))])
assert r == [(ComRunCommand, text('obs asked fail'))], r
# A wrong password never reaches Basic.
r = c.request([(ComRunCommand, text('obs') + text('status') + text('wrong'))])
assert r == [(Nak, b''), (ComRunCommand, b'')], r
)");
}

TEST_F(BasicThroughServer, ADeclaredTagIsReadAndWrittenLikeAnyTag) {
    LoadIntoManager(
        "DECLARE TAG T(2)\r\n"
        "Last = \"\"\r\n"
        "PUBLIC FUNCTION GET_T(I)\r\n"
        "  GET_T = I * 1.5\r\n"
        "END FUNCTION\r\n"
        "PUBLIC SUB SET_T(I, V)\r\n"
        "  Last = I & \"=\" & V\r\n"
        "END SUB\r\n"
        "PUBLIC FUNCTION LastSet\r\n"
        "  LastSet = Last\r\n"
        "END FUNCTION\r\n");
    // GET_T returns I * 1.5, so the two elements of T(2) read 1.5 and 3.0; the write of 4.0 to
    // element 0 goes to SET_T, whose record LastSet reads back below.
    Client(R"(
tags = c.curdata()
assert tags['T'] == [(0, T_REAL, 1.5), (1, T_REAL, 3.0)], tags
assert c.value_req('T', [0, 1]) == [(0, T_REAL, 1.5), (1, T_REAL, 3.0)]
assert c.value('T', [(0, T_REAL, 4.0)]) == [(Ack, bytes([Value]))]
)");
    // The function's result is read from the first element of this array after the call.
    TBasicValue locals;
    locals.SetArray();
    int error = -1;
    TBasic::GetRuntime().CallFunction(error, L"LastSet", locals, TTime::GetCurrentTime());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(locals.ElementRef(0).Deref().ToText(), L"1=4.");
}

TEST(BasicSatellite, ARandomMessageRewrittenByBasicReachesTheTransmitter) {
    // The transmitter is a simulation attached to COM4 through the port mapping, so whatever the
    // satellite device sends is recorded in tx.
    ASSERT_TRUE(VirtualClock::IsSelected() || VirtualClock::Select());
    sim::CorvaneTransmitter tx;
    ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:sat"));
    ASSERT_TRUE(sim::AttachToPort(L"COM4:", &tx));
    // The port is added only when it is absent, so a port that already exists is reused.
    if (!Coms.IsPort(4)) {
        ASSERT_TRUE(Coms.AddPort(4, L"", nullptr, nullptr));
    }
    TComs::FixedInternalPorts(false);
    CorvaneMgr.OnAppInit();
    ASSERT_EQ(SET, Coms.RegisterDevice(4, L"CORVANE"));
    // The manager's device list is read under its read lock.
    CorvaneMgr.LockRead();
    TCorvane* c = CorvaneMgr.GetCount() > 0 ? CorvaneMgr.GetAt(0) : nullptr;
    CorvaneMgr.UnlockRead();
    ASSERT_NE(c, nullptr);

    const std::string source =
        "PUBLIC FUNCTION RANDOM_Tagged(A, B)\r\n"
        "  RANDOM_Tagged = RANDOM_Tagged & \"+\" & A & \",\" & B\r\n"
        "END FUNCTION\r\n";
    // Written as a board file before Basic.OnAppInit, unlike the modules above, which are compiled
    // straight into the runtime.
    ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\SAT.BAS", source.data(), source.size()));
    Basic.OnAppInit();
    // "Tagged" names RANDOM_Tagged, which appends to its own name's value; in the expected text
    // that value is the group label GRP.
    Basic.SetGoesRandomFunction(L"Tagged");
    c->m_Random.GroupLabel = L"GRP";
    CString text;
    ASSERT_TRUE(c->m_Random.BuildMessageText(text));
    // The messenger passes (2, port): the formatter sees (port, 2).
    EXPECT_EQ(text, L"GRP+4,2");
    // TransmitNow runs through OnThread, and the loop then looks for a random-test transmission
    // whose data holds the formatter's text.
    ASSERT_TRUE(testsupport::OnThread([&] { return c->m_Random.TransmitNow(text); }));
    bool sent = false;
    for (const auto& t : tx.Transmissions())
        sent = sent || (t.kind == sim::CorvaneTransmission::RandomTest && t.data.find("GRP+4,2") != std::string::npos);
    EXPECT_TRUE(sent);

    // Teardown undoes the setup: Basic is closed and its setup reset, the device is unregistered
    // and the manager shut down through OnThread, and the simulated transmitter is detached.
    Basic.OnAppExit();
    Basic.InitSetup();
    testsupport::OnThread([] { return Coms.UnRegisterDevice(4, false); });
    testsupport::OnThread([] {
        CorvaneMgr.OnAppExit();
        return 0;
    });
    sim::Detach(&tx);
}
