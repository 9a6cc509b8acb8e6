// The Basic program corpus: every program of basic/tests/corpus/ compiled and run in a fresh
// run-time context, and what it gave checked against its expectation file (basicrunner.h).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "basic/tests/basicrunner.h"

namespace {

class BasicCorpus : public testing::TestWithParam<std::string> {};

TEST_P(BasicCorpus, Program) { basictest::RunCorpusProgram(GetParam()); }

std::string TestName(const testing::TestParamInfo<std::string>& info) {
    std::string name;
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, BasicCorpus, testing::ValuesIn(basictest::CorpusPrograms()), TestName);

}  // namespace
