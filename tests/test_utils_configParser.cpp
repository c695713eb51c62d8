// Parameter file reader, text/value conversions, plover's parameter set and its video
// path pattern.
#include "utils/configParser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "demos/plover/vidPathPattern.h"
#include "demos/plover/vidSeqSegmParams.h"
#include "support/TempDir.h"

using dttest::TempDir;

namespace {

std::string writeFile(const TempDir& dir, const std::string& text) {
    const std::string path = dir.file("params.cfg");
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace

// Parser failures end the program with a message on standard output after waiting for
// input. The child sends standard output to standard error, where the death test can
// compare it whole, and reads from an empty input so that it does not wait.
#define EXPECT_CFG_EXIT(statement, message)                                          \
    EXPECT_EXIT(                                                                     \
        {                                                                            \
            std::fflush(stdout);                                                     \
            dup2(2, 1);                                                              \
            if (!std::freopen("/dev/null", "r", stdin)) std::abort();                \
            statement;                                                               \
        },                                                                           \
        testing::ExitedWithCode(1), testing::Matcher<const std::string&>(std::string(message)))

TEST(ConfigFile, AcceptedLinesGiveTheirEntries) {
    struct Case {
        std::string text;
        const char* key;
        const char* value;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {" K = 2 ; two segments\n", "K", "2"},
        {"a b=1\n", "a", "1"},
        {"savename = my run\n", "savename", "my run"},
        {"x=1=2\n", "x", "1=2"},
        {"\t key\t=\tv  \t\n", "key", "v"},
        {"key=\t\n", "key", ""},
        {"\n   ; note\n\nK=3", "K", "3"},              // no final line feed
        {"K=3\r\nname=abc\r\n", "name", "abc"},        // CR LF line ends
        {"K=3\r\n\r\n", "K", "3"},
        {"K=3\rname=abc\r", "K", "3"},                // CR line ends: each line is its own entry
        {"K=3\rname=abc", "name", "abc"},
        {"K=3\n\r\nname=abc\r\r", "name", "abc"},      // LF, CR LF and CR in one file
        {"\xEF\xBB\xBFK = 0\n", "K", "0"},            // a UTF-8 byte-order mark before the first key
        {"\xEF\xBB\xBF; note\r\nK = 0\r\n", "K", "0"},
        {"K = 3 ; a comment is not read, a NUL byte in it neither\0\n"s, "K", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const ConfigFile cfg(writeFile(dir, c.text));
        EXPECT_TRUE(cfg.keyExists(c.key));
        EXPECT_EQ(cfg.getValueOfKey<std::string>(c.key), c.value);
    }
}

TEST(ConfigFile, EmptyOrCommentOnlyFileGivesDefaults) {
    for (const char* text : {"", "\n\n", "; only a comment\n   \n"}) {
        TempDir dir;
        const ConfigFile cfg(writeFile(dir, text));
        EXPECT_FALSE(cfg.keyExists("K"));
        EXPECT_EQ(cfg.getValueOfKey<int>("K"), 0);
        EXPECT_EQ(cfg.getValueOfKey<int>("K", 7), 7);
        EXPECT_EQ(cfg.getValueOfKey<std::string>("name", "x"), "x");
    }
}

TEST(ConfigFile, KeysAreCaseSensitive) {
    TempDir dir;
    const ConfigFile cfg(writeFile(dir, "k=3\n"));
    EXPECT_FALSE(cfg.keyExists("K"));
    EXPECT_TRUE(cfg.keyExists("k"));
}

TEST(ConfigFile, NumbersMustUseTheWholeValue) {
    TempDir dir;
    const ConfigFile cfg(writeFile(dir, "a=+7\nb=50\nc=1e2\nd=-3\ne=2147483647\nf=0.25\ng=3.0\nh=2.\ni=-4.000\n"));
    EXPECT_EQ(cfg.getValueOfKey<int>("a"), 7);
    EXPECT_EQ(cfg.getValueOfKey<double>("b"), 50.0);
    EXPECT_EQ(cfg.getValueOfKey<double>("c"), 100.0);
    EXPECT_EQ(cfg.getValueOfKey<int>("d"), -3);
    EXPECT_EQ(cfg.getValueOfKey<int>("e"), 2147483647);
    EXPECT_EQ(cfg.getValueOfKey<double>("f"), 0.25);
    // A whole number followed only by a decimal point and zeros is that whole number.
    EXPECT_EQ(cfg.getValueOfKey<int>("g"), 3);
    EXPECT_EQ(cfg.getValueOfKey<int>("h"), 2);
    EXPECT_EQ(cfg.getValueOfKey<int>("i"), -4);
    EXPECT_EQ(cfg.getValueOfKey<double>("g"), 3.0);
}

// Every message keeps its words and names the file (written as <f>) and the line; a line ends
// at LF, CR or CR LF, each counted once.
TEST(ConfigFileDeathTest, BadFilesEndTheProgramWithTheirMessage) {
    struct Case {
        std::string text;
        const char* message;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"\n\nabc\n", "CFG: Couldn't find separator on line: 3 of <f>\n"},
        {"\r\rabc\r", "CFG: Couldn't find separator on line: 3 of <f>\n"},
        {"\r\n\r\nabc\r\n", "CFG: Couldn't find separator on line: 3 of <f>\n"},
        {"K=2\n\t\t\n", "CFG: Couldn't find separator on line: 2 of <f>\n"},
        {"\t=5\n", "CFG: Bad format for line: 1 of <f> (no key before \"=\")\n"},
        {"; c\nkey=   \n", "CFG: Bad format for line: 2 of <f> (no value after \"=\")\n"},
        {"; c\rkey=   \r", "CFG: Bad format for line: 2 of <f> (no value after \"=\")\n"},
        {"K=2\n\nK =3\n", "CFG: Can only have unique key names! <f>, line 3: K is given again (first on line 1)\n"},
        // A NUL byte would end the key or the value where the system reads it.
        {"K=2\nsavename=c_nul\0../../evil\n"s, "CFG: Bad format for line: 2 of <f> (it holds a NUL byte)\n"},
        {"; c\nK\0=3\n"s, "CFG: Bad format for line: 2 of <f> (it holds a NUL byte)\n"},
        {"\0\n"s, "CFG: Bad format for line: 1 of <f> (it holds a NUL byte)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const std::string path = writeFile(dir, c.text);
        std::string message = c.message;
        message.replace(message.find("<f>"), 3, path);
        EXPECT_CFG_EXIT(ConfigFile cfg(path), message);
    }
    TempDir dir;
    EXPECT_CFG_EXIT(ConfigFile cfg(dir.file("none.cfg")),
                    "CFG: File " + dir.file("none.cfg") + " couldn't be found!\n");
    // A folder opens, but reading it fails: not a file without keys.
    EXPECT_CFG_EXIT(ConfigFile cfg(dir.path()), "CFG: File " + dir.path() + " couldn't be found!\n");
}

// Lines read otherwise than they look run on, with a warning on standard error naming the
// file, the line and the key: text after a blank in a key, and a key the program does not read.
TEST(ConfigFile, KeysReadOtherwiseThanTheyLookAreWarnedAbout) {
    TempDir dir;
    const std::string path = writeFile(dir, "K = 3 ; fine\nwinxy foo=3\nwinXY=7\ninputType=1\n\tn\t= 2\n");
    testing::internal::CaptureStderr();
    VidSeqSegmParams p;
    p.updateFromFile(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "CFG: warning: " + path + ", line 2: the key is read as \"winxy\"; the text \"foo\" after a blank in it is "
                   "ignored\n"
                   "CFG: warning: " + path + ", line 3: unknown key \"winXY\" is ignored (keys are case-sensitive: did "
                   "you mean \"winxy\"?)\n"
                   "CFG: warning: " + path + ", line 4: unknown key \"inputType\" is ignored\n");
    EXPECT_EQ(p.winxy, 3);
    EXPECT_EQ(p.K, 3);
    EXPECT_EQ(p.n, 2);
}

TEST(ConfigFileDeathTest, ValuesThatAreNotWholeNumbersAreRefused) {
    const char* asInt[] = {"abc", "5abc", "4.7", "99999999999", "1e2", "2e1", "2.0e1", "3.01", "3..0", ".0", "3.0x"};
    for (const char* v : asInt) {
        SCOPED_TRACE(v);
        EXPECT_CFG_EXIT(Convert::string_to_T<int>(v), "CFG: Not a valid i received!\n");
    }
    EXPECT_CFG_EXIT(Convert::string_to_T<int>(""), "CFG: Not a valid i received!\n");
    EXPECT_CFG_EXIT(Convert::string_to_T<double>("1.5x"), "CFG: Not a valid d received!\n");
    EXPECT_CFG_EXIT(Convert::string_to_T<double>("abc"), "CFG: Not a valid d received!\n");
}

TEST(Convert, TextIsReturnedUnchanged) {
    EXPECT_EQ(Convert::string_to_T<std::string>(" a b\t"), " a b\t");
    EXPECT_EQ(Convert::T_to_string(12u), "12");
}

TEST(VidSeqSegmParams, FileOverridesOnlyItsKeys) {
    TempDir dir;
    const VidSeqSegmParams defaults;
    {
        VidSeqSegmParams p;
        p.updateFromFile(writeFile(dir, "K=3\nk=9\ninputType=1\n"));
        EXPECT_EQ(p.K, 3);
        EXPECT_EQ(p.inputType, 0);
        EXPECT_EQ(p.n, defaults.n);
        EXPECT_EQ(p.vidpath, defaults.vidpath);
    }
    {
        // Whole numbers written with a decimal point.
        VidSeqSegmParams p;
        p.updateFromFile(writeFile(dir, "K = 3.0\nwinxy = 7.\nreg = 2.\n"));
        EXPECT_EQ(p.K, 3);
        EXPECT_EQ(p.winxy, 7);
        EXPECT_EQ(p.reg, 2.0);
    }
    VidSeqSegmParams p;
    p.updateFromFile(writeFile(dir,
                               "vidpath=../v%d\ntrainvidnum=3\ntotalvids=2\nwinxy=7\nwinz=9\nstepxy=3\nstepz=2\n"
                               "ntype=2\nbkvar=1e2\nbkvarf=1\nn=4\nreg=0.5\nnfrm=40\nstepxy2=2\nstepz2=1\n"
                               "filtxy=3\nfiltz=1\nfsave=0\nsavepath=out\nsavename=\t\n"));
    using P = VidSeqSegmParams;
    const std::pair<int P::*, int> ints[] = {
        {&P::trainvidnum, 3}, {&P::totalvids, 2}, {&P::winxy, 7},  {&P::winz, 9},    {&P::stepxy, 3},
        {&P::stepz, 2},       {&P::bkvarf, 1},    {&P::K, defaults.K}, {&P::n, 4}, {&P::nfrm, 40},
        {&P::stepxy2, 2},     {&P::stepz2, 1},    {&P::filtxy, 3}, {&P::filtz, 1}};
    for (const auto& [member, want] : ints)
        EXPECT_EQ(p.*member, want);
    EXPECT_EQ(p.vidpath, "../v%d");
    EXPECT_EQ(p.ntype, PatchOptions::NORM_ZMUV);
    EXPECT_EQ(p.bkvar, 100.0);
    EXPECT_EQ(p.reg, 0.5);
    EXPECT_FALSE(p.fsave);
    EXPECT_EQ(p.savepath, "out");
    EXPECT_EQ(p.savename, "");

    VidSeqSegmParams q;
    q.updateFromFile(writeFile(dir, "fsave=2\nntype=7\n"));
    EXPECT_TRUE(q.fsave);
    EXPECT_EQ(static_cast<int>(q.ntype), 7);
}

// The message keeps its words and names the key, its value, the file and the line.
TEST(VidSeqSegmParamsDeathTest, FirstKeyInReadingOrderNamesTheBadType) {
    TempDir dir;
    // winxy comes first in the file, totalvids first in the reading order.
    const std::string both = writeFile(dir, "winxy=abc\nreg=abc\ntotalvids=abc\n");
    EXPECT_CFG_EXIT(VidSeqSegmParams().updateFromFile(both),
                    "CFG: Not a valid i received! " + both +
                        ", line 3: totalvids = \"abc\" is not a whole number in the range of int\n");
    const std::string reg = writeFile(dir, "reg=1.5x\n");
    EXPECT_CFG_EXIT(VidSeqSegmParams().updateFromFile(reg),
                    "CFG: Not a valid d received! " + reg + ", line 1: reg = \"1.5x\" is not a number\n");
    const std::string fsave = writeFile(dir, "; fsave\rfsave=yes\r");
    EXPECT_CFG_EXIT(VidSeqSegmParams().updateFromFile(fsave),
                    "CFG: Not a valid i received! " + fsave +
                        ", line 2: fsave = \"yes\" is not a whole number in the range of int\n");
}

TEST(VidPathPattern, FormatsTextPercentAndOneIntegerConversion) {
    struct Case {
        const char* pattern;
        int index;
        const char* path;
    };
    const Case cases[] = {
        {"../data/vid%d", 3, "../data/vid3"},
        {"v%03d.y", 7, "v007.y"},
        {"v%-4dx", 12, "v12  x"},
        {"v%+i", 5, "v+5"},
        {"100%%/v%d", 1, "100%/v1"},
        {"no-conversion", 9, "no-conversion"},
        {"%d", -2, "-2"},
        {"v%u", 7, "v7"},
        {"v%x", 255, "vff"},
        {"v%#X", 255, "v0XFF"},
        {"v%o", 8, "v10"},
        {"v%.1d", 7, "v7"},
        {"v%5.3d|", 7, "v  007|"},
        {"v%.0d", 0, "v"},
        {"v%u", -1, "v4294967295"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatVidPath(c.pattern, c.index), c.path) << c.pattern;
    // Far longer than any fixed buffer would hold.
    const std::string longDir(500, 'a');
    EXPECT_EQ(formatVidPath(longDir + "/%d", 4), longDir + "/4");
}

TEST(VidPathPatternDeathTest, RefusesWhatIsNotOneIntegerConversion) {
    for (const char* pattern :
         {"v%s", "v%d%d", "v%ld", "v%", "v%c", "v%#d", "v%999d", "v%.256d", "v%*d", "v%.*d", "v%5.", "v%u%x"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                if (!std::freopen("/dev/null", "r", stdin)) std::abort();
                formatVidPath(pattern, 1);
            },
            testing::ExitedWithCode(1), "^CFG: Bad vidpath pattern ");
    }
}
