#include "util/paths.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/test_folder.h"

namespace vorel {
namespace {

using testutil::TestFolder;

// ---- encodings ------------------------------------------------------------------------------

struct WideCase {
  std::string utf8;
  std::u16string wide;
};

TEST(Encodings, Utf8ToUtf16) {
  const WideCase cases[] = {
      {"", u""},
      {"plain/ascii.txt", u"plain/ascii.txt"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
      {"\xEF\xBF\xBD", u"\uFFFD"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},              // U+1F600: a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},              // U+10FFFF, the last code point
      {"\xFF", u"\uFFFD"},                                // never a UTF-8 byte
      {"\x80x", u"\uFFFDx"},                              // a lone continuation byte
      {"\xC3", u"\uFFFD"},                                // cut off at the end
      {"a\xE4\xB8", u"a\uFFFD"},                          // one replacement for the cut-off prefix
      {"\xE4\xB8x", u"\uFFFDx"},                          // ... and the next byte stays itself
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xF0\x9F\x98\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const WideCase& c : cases) {
    EXPECT_EQ(toWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
  }
}

TEST(Encodings, Utf16ToUtf8) {
  const WideCase cases[] = {
      {"", u""},
      {"a/b", u"a/b"},
      {"\xC3\xA9\xE4\xB8\xAD", u"\u00E9\u4E2D"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xEF\xBF\xBD", u"\xD83D"},  // lone high surrogate
      {"\xEF\xBF\xBD"
       "a",
       u"\xDE00"
       u"a"},                                                   // lone low surrogate
      {"\xEF\xBF\xBD\xF0\x9F\x98\x80", u"\xD83D\xD83D\xDE00"},  // high, then a pair
      {"\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDE00\xD83D"},            // reversed pair
  };
  for (const WideCase& c : cases) {
    EXPECT_EQ(toUtf8(c.wide), c.utf8) << testing::PrintToString(c.utf8);
#ifndef _WIN32
    EXPECT_EQ(toAnsi(c.wide), c.utf8);  // the narrow code page is UTF-8 here
#endif
  }
}

TEST(Encodings, ValidTextSurvivesTheRoundTrip) {
  std::string all(1, '\0');
  for (uint32_t cp :
       {0x1u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::u16string w;
    if (cp < 0x10000) {
      w.push_back(static_cast<char16_t>(cp));
    } else {
      w.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    all += toUtf8(w);
  }
  EXPECT_EQ(toUtf8(toWide(all)), all);
}

TEST(Encodings, LongPath) {
  const WideCase cases[] = {
      {"C:\\a", u"\\\\?\\C:\\a"},
      {"\\\\server\\share\\a", u"\\\\server\\share\\a"},
      {"\\\\?\\C:\\a", u"\\\\?\\C:\\a"},  // already prefixed
      {"\\a", u"\\\\?\\\\a"},             // one backslash is not enough
      {"/home/\xE4\xB8\xAD", u"\\\\?\\/home/\u4E2D"},
      {"", u"\\\\?\\"},
  };
  for (const WideCase& c : cases) EXPECT_EQ(toLongPath(c.utf8), c.wide) << c.utf8;
}

// ---- path prefixes --------------------------------------------------------------------------

TEST(PathPrefixes, BelowComparesCaseAsTheFileSystemDoes) {
  struct Case {
    std::string path, folder;
    bool below, belowIgnoringCase;
  } const cases[] = {
      {"./Docs/x.txt", "./Docs", true, true},
      {"./docs/x.txt", "./Docs", false, true},
      {"./DOCS/Sub/x", "./docs/sub", false, true},
      {"./Docs", "./Docs", false, false},            // the folder itself is not below it
      {"./Docs/", "./Docs", false, false},           // nothing after the separator
      {"./DocsX/y", "./Docs", false, false},         // a sibling with a longer name
      {"./Docs\\y", "./Docs", false, false},         // only "/" separates stored paths
      {"./\xC3\xA9/x", "./\xC3\x89", false, false},  // only ASCII letters fold: \u00E9 vs \u00C9
      {"./a%/x", "./A%", false, true},               // no character is a pattern
      {"./a_/x", "./ab", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isBelow(c.path, c.folder), kPathsIgnoreCase ? c.belowIgnoringCase : c.below)
        << c.path << " " << c.folder;
  }
}

// ---- digest ---------------------------------------------------------------------------------

TEST(FileDigest, KnownDigests) {
  TestFolder dir;
  struct Case {
    std::string content, md5;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},  // RFC 1321's test
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fileDigest(dir.write("f" + std::to_string(i), cases[i].content)), cases[i].md5);
  }
}

// ---- transfers ------------------------------------------------------------------------------

TEST(ShareTransferCache, HandlesShareCookies) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::thread> threads;
  std::vector<CURL*> handles(8);
  threads.reserve(handles.size());
  for (CURL*& h : handles) {
    threads.emplace_back([&h] {
      h = curl_easy_init();
      shareTransferCache(h);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(handles[0], nullptr);
  curl_easy_setopt(handles[0], CURLOPT_COOKIELIST,
                   "Set-Cookie: session=abc; domain=example.test; path=/");
  curl_slist* cookies = nullptr;
  ASSERT_EQ(curl_easy_getinfo(handles[7], CURLINFO_COOKIELIST, &cookies), CURLE_OK);
  ASSERT_NE(cookies, nullptr);
  EXPECT_THAT(cookies->data, ::testing::HasSubstr("session\tabc"));
  curl_slist_free_all(cookies);
  for (CURL* h : handles) curl_easy_cleanup(h);
  shareTransferCache(nullptr);  // ignored
}

}  // namespace
}  // namespace vorel
