// Configuration-file cipher: files saved and loaded back, read by the
// Python reference, refused when damaged; the key setting; the tag scanners.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

// Handed in hex to the Python reference in the first test, so it must match the key the cipher
// uses when none has been set.
constexpr char kDefaultKeyHex[] = "6b6f7672696d33393230";  // the 10-character default key

// Each test starts with the library loaded and a cipher context made. TearDown drops the context
// and resets the key, so a key set in one test does not carry into the next.
class CfgFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LoadCos(), 0u);
        ASSERT_EQ(Cos_CfgFileInit(), 0u);
    }
    void TearDown() override {
        Cos_CfgFileDeInit();
        Cos_CfgFileResetKey();
    }

    // Enciphers the text and saves it as name in the test folder.
    std::string Save(const std::string &name, const std::string &text) {
        // The eight zero bytes leave room for the padding. 13 bytes of text encipher to 16, so the
        // buffer must reach the text length rounded up to a multiple of 8.
        std::string buf = text + std::string(8, '\0');
        // Returns the enciphered length, such as 16 for 13, or 0 without a context. That length,
        // not the text size, is what gets saved.
        const int32_t len = Cos_CfgFileEncrBuf(reinterpret_cast<unsigned char *>(buf.data()),
                                               static_cast<int32_t>(text.size()));
        EXPECT_GT(len, 0);
        const std::string path = dir_.Sub(name);
        EXPECT_EQ(Cos_FileSave(path.c_str(), buf.data(), static_cast<uint32_t>(len)), 0u);
        return path;
    }

    static std::string Load(const std::string &dir, const char *name, uint32_t *ret) {
        // A non-null sentinel, so the failure branch proves the loader set the out pointer to null
        // rather than leaving it alone.
        unsigned char *out = reinterpret_cast<unsigned char *>(1);
        *ret = Cos_CfgFileLoadBuf(dir.c_str(), name, &out);
        if (*ret != 0) {
            EXPECT_EQ(out, nullptr);
            return {};
        }
        // Read as a C string up to its first 0 byte, so the result is the deciphered text with its
        // space padding; the buffer is released with free.
        std::string s(reinterpret_cast<char *>(out));
        free(out);
        return s;
    }

    CosTestDir dir_;
};

// 13 bytes round up to 16, the next multiple of 8, and the three added bytes are spaces. The file
// is also created with owner-only mode 0600.
TEST_F(CfgFileTest, ThirteenBytesSaveAsSixteenThatTheReferenceReads) {
    const std::string text = "{\"cid\":\"123\"}";
    ASSERT_EQ(text.size(), 13u);
    const std::string path = Save("cfg_eng_test.db", text);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The reference deciphers the saved file with 2 rounds under the default key and prints hex.
    // The bytes on disk must therefore be 2-round Blowfish over the space-padded text.
    const auto r = CosRunTool(CosPython() + " -c 'import sys; sys.path.insert(0, sys.argv[1]); import bf_ref; "
                                            "print(bf_ref.Blowfish(bytes.fromhex(sys.argv[2]), 2)"
                                            ".decrypt(open(sys.argv[3], \"rb\").read()).hex())' " +
                              CosTestSourceDir() + " " + kDefaultKeyHex + " " + path);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string padded = text + "   ";
    EXPECT_EQ(r.out, CosHex(reinterpret_cast<const unsigned char *>(padded.data()), padded.size()));

    // Starts non-zero so the check below shows that a successful load writes 0.
    uint32_t ret = 9;
    EXPECT_EQ(Load(dir_.path(), "cfg_eng_test.db", &ret), padded);
    EXPECT_EQ(ret, 0u);
}

TEST_F(CfgFileTest, DamagedMissingOrEmptyFilesHandOutNothing) {
    const struct {
        const char *name;
        size_t size;  // bytes written; SIZE_MAX: no file
    } cases[] = {{"len21.db", 21}, {"len0.db", 0}, {"len7.db", 7}, {"missing.db", SIZE_MAX}};
    // 21 and 7 are not multiples of 8 and 0 is empty, so each written file is refused with 1, and
    // so is the missing one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.size != SIZE_MAX) std::ofstream(dir_.Sub(c.name), std::ios::binary) << std::string(c.size, 'x');
        uint32_t ret = 0;
        Load(dir_.path(), c.name, &ret);
        EXPECT_EQ(ret, 1u);
    }
    // A null argument gives 2, not the 1 of a bad file, and the first one is logged under its
    // parameter name.
    CosLogCapture log;
    unsigned char *out = nullptr;
    EXPECT_EQ(Cos_CfgFileLoadBuf(nullptr, "x", &out), 2u);
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(pucDirPath)) == COS_NULL"));
    EXPECT_EQ(Cos_CfgFileLoadBuf(dir_.path().c_str(), nullptr, &out), 2u);
    EXPECT_EQ(Cos_CfgFileLoadBuf(dir_.path().c_str(), "x", nullptr), 2u);
}

// Once the context is gone, loading a good file fails with 1, enciphering returns 0 bytes and
// deciphering returns 2, the same code as a null argument.
TEST_F(CfgFileTest, WithoutAContextNothingIsDeciphered) {
    Save("a.db", "some text");
    Cos_CfgFileDeInit();
    uint32_t ret = 0;
    Load(dir_.path(), "a.db", &ret);
    EXPECT_EQ(ret, 1u);
    unsigned char buf[16] = {};
    EXPECT_EQ(Cos_CfgFileEncrBuf(buf, 8), 0);
    EXPECT_EQ(Cos_CfgFileDecrBuf(buf, 8), 2u);
}

// The key is set while no context exists, and the next Init uses it. The file saved under the
// default key no longer reads back as its text, while one saved afterwards does.
TEST_F(CfgFileTest, TheKeySettingReplacesTheDefault) {
    const std::string text = "configuration under another key";
    Save("default.db", text);
    Cos_CfgFileDeInit();
    const unsigned char key[] = "another-key-0123456789";
    ASSERT_EQ(Cos_CfgFileSetKey(key, sizeof(key) - 1), 0u);
    ASSERT_EQ(Cos_CfgFileInit(), 0u);
    uint32_t ret = 1;
    // Only the text's length is compared, since the loaded string also carries the padding: 31
    // characters come back as 32.
    EXPECT_NE(Load(dir_.path(), "default.db", &ret).substr(0, text.size()), text);
    Save("own.db", text);
    EXPECT_EQ(Load(dir_.path(), "own.db", &ret).substr(0, text.size()), text);

    // A null key or a zero length gives 2, while a key one byte over COS_CFGFILE_KEY_MAX is
    // refused with 1 instead.
    EXPECT_EQ(Cos_CfgFileSetKey(nullptr, 4), 2u);
    EXPECT_EQ(Cos_CfgFileSetKey(key, 0), 2u);
    const unsigned char longKey[COS_CFGFILE_KEY_MAX + 1] = {};
    EXPECT_EQ(Cos_CfgFileSetKey(longKey, sizeof(longKey)), 1u);
}

// Deciphering 12 bytes, not a multiple of 8, is refused with 1. Deciphering all 16 brings back the
// 13 letters followed by the three padding spaces, which are not stripped.
TEST_F(CfgFileTest, DecipheringBuffersChecksTheLength) {
    unsigned char buf[16] = "abcdefghijklmno";
    EXPECT_EQ(Cos_CfgFileEncrBuf(buf, 13), 16);
    EXPECT_EQ(Cos_CfgFileDecrBuf(buf, 12), 1u);
    EXPECT_EQ(Cos_CfgFileDecrBuf(buf, 16), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 16), "abcdefghijklm   ");
    EXPECT_EQ(Cos_CfgFileDecrBuf(nullptr, 16), 2u);
}

// GetWord skips spaces, tabs, CR and LF, copies the next word cut to size minus 1 characters plus
// a 0, and returns the offset just past the whole word. For example, "  <cid>" gives 2 + 5 = 7,
// and "abcdefghij" with size 5 gives "abcd" but offset 10. Without any word it returns -1 and
// leaves an empty string.
TEST(CfgFileScanner, WordsAreCutToTheirBuffers) {
    const struct {
        const char *text;
        uint32_t size;
        int32_t off;
        const char *word;
    } cases[] = {
        {"  <cid> 123 </cid>", 256, 7, "<cid>"},
        {"\r\n\t<name>\tx", 256, 9, "<name>"},
        {"abcdefghij rest", 5, 10, "abcd"},
        {"abc", 1, 3, ""},
        {"   \r\n ", 256, -1, ""},
        {"", 256, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char word[256];
        // Filled with Z so that a missing 0 terminator would show in the string comparison.
        memset(word, 'Z', sizeof(word));
        EXPECT_EQ(Cos_CfgFileGetWord(c.text, word, c.size), c.off);
        EXPECT_STREQ(word, c.word);
    }
    char word[8];
    EXPECT_EQ(Cos_CfgFileGetWord(nullptr, word, sizeof(word)), -1);
}

// GetItem reads the value word and then the closing word from the text, returning the offset past
// both. Here 1 blank, 10 digits, 1 blank and the 6 of "</cid>" make 18. When the two tag arguments
// differ it returns -1.
TEST(CfgFileScanner, ItemsReadValueAndClosingWord) {
    const char *text = " 1234567890 </cid>\r\n<cpwd> pw </cpwd>";
    char value[256] = "old";
    char close[256] = "old";
    EXPECT_EQ(Cos_CfgFileGetItem(text, "<cid>", "<cid>", value, sizeof(value), close, sizeof(close)), 18);
    EXPECT_STREQ(value, "1234567890");
    EXPECT_STREQ(close, "</cid>");
    EXPECT_EQ(Cos_CfgFileGetItem(text, "<cid>", "<cpwd>", value, sizeof(value), close, sizeof(close)), -1);
    // Cut to the buffers; the offset still passes the whole words.
    char small[4];
    char tiny[3];
    // The 4-byte value buffer keeps "123" and the 3-byte close buffer keeps "</", yet the offset
    // is still 18.
    EXPECT_EQ(Cos_CfgFileGetItem(text, "<cid>", "<cid>", small, sizeof(small), tiny, sizeof(tiny)), 18);
    EXPECT_STREQ(small, "123");
    EXPECT_STREQ(tiny, "</");
    // Only the buffers given are filled.
    EXPECT_EQ(Cos_CfgFileGetItem(text, "<cid>", "<cid>", nullptr, 0, nullptr, 0), 0);
    // Text that ends early: what is there is read, nothing more.
    EXPECT_EQ(Cos_CfgFileGetItem(" 42", "<t>", "<t>", value, sizeof(value), close, sizeof(close)), 3);
    EXPECT_STREQ(value, "42");
    EXPECT_STREQ(close, "");
}

// GetText copies everything up to the closing tag, with outer blanks trimmed and inner ones kept.
// The offset 20 counts the leading blank, the 11 characters of the value, a blank and the 7 of
// "</name>". A 5-byte buffer keeps the first 4 characters.
TEST(CfgFileScanner, TextValuesKeepTheirInnerBlanks) {
    const char *text = " John  Smith </name>\r\n<next>";
    char value[256] = "old";
    EXPECT_EQ(Cos_CfgFileGetText(text, "<name>", "<name>", value, sizeof(value), "</name>"), 20);
    EXPECT_STREQ(value, "John  Smith");
    char cut[5];
    EXPECT_EQ(Cos_CfgFileGetText(text, "<name>", "<name>", cut, sizeof(cut), "</name>"), 20);
    EXPECT_STREQ(cut, "John");
    EXPECT_EQ(Cos_CfgFileGetText(text, "<name>", "<user>", value, sizeof(value), "</name>"), -1);
    // Fewer than two characters before the closing tag: an empty value.
    EXPECT_EQ(Cos_CfgFileGetText(" </name>", "<name>", "<name>", value, sizeof(value), "</name>"), 8);
    EXPECT_STREQ(value, "");
    // No closing tag: nothing copied, only the next word consumed.
    strcpy(value, "old");
    // With no closing tag the offset 2 covers only the blank and "a", and the value is emptied.
    EXPECT_EQ(Cos_CfgFileGetText(" a b c", "<name>", "<name>", value, sizeof(value), "</name>"), 2);
    EXPECT_STREQ(value, "");
    // A closing word longer than the scanner's own buffer is passed whole.
    const std::string longClose = " v </" + std::string(300, 'x') + ">";
    const std::string tag = "</" + std::string(300, 'x') + ">";
    EXPECT_EQ(Cos_CfgFileGetText(longClose.c_str(), "<t>", "<t>", value, sizeof(value), tag.c_str()),
              static_cast<int32_t>(longClose.size()));
    EXPECT_STREQ(value, "v");
}

// The offset points past "\r\n", so "abc" gives 3 + 2 = 5. A bare "\n" is no line end, so that
// text gives -1 like the empty one.
TEST(CfgFileScanner, SkipLine) {
    EXPECT_EQ(Cos_CfgFileSkipLine("abc\r\ndef"), 5);
    EXPECT_EQ(Cos_CfgFileSkipLine("\r\n"), 2);
    EXPECT_EQ(Cos_CfgFileSkipLine("no line end\n"), -1);
    EXPECT_EQ(Cos_CfgFileSkipLine(""), -1);
}

}  // namespace
