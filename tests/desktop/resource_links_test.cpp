#include "desktop/resource_links.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace kovra_desktop::resource_links {
namespace {

using kovra_test::CallLog;

// A valid import link padded with query bytes to exactly `size` bytes.
std::string link_of_size(std::size_t size, char fill = 'a') {
  std::string text = "kovradesktop://v1/import?x=";
  text.append(size - text.size(), fill);
  return text;
}

TEST(ResourceLinks, AcceptsOnlyImportLinksOfTheScheme) {
  struct Case {
    const char* text;
    const char* queued;  // canonical form, or nullptr when refused
  };
  const Case cases[] = {
      {"kovradesktop://v1/import?source=a", "kovradesktop://v1/import?source=a"},
      {"KOVRADESKTOP://v1/import?q", "kovradesktop://v1/import?q"},
      {"kovradesktop://v1/import", "kovradesktop://v1/import"},
      {"kovradesktop://v1/import?a b", "kovradesktop://v1/import?a%20b"},
      {"kovradesktop://V1/import", nullptr},
      {"kovradesktop://v1/import/", nullptr},
      {"kovradesktop://v1/imports", nullptr},
      {"kovradesktop://v1/Import", nullptr},
      {"kovradesktop://v1:80/import", nullptr},
      {"kovradesktop://user@v1/import", nullptr},
      {"kovradesktop://:pw@v1/import", nullptr},
      {"kovradesktop://v1/import#x", nullptr},
      {"kovradesktop://v1/import#", nullptr},
      {"kovradesktop://v2/import", nullptr},
      {"kovradesktop:v1/import", nullptr},
      {"https://v1/import", nullptr},
      {"--some-flag", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceLinks links;
    EXPECT_EQ(links.offer(c.text), c.queued != nullptr);
    if (c.queued) {
      EXPECT_EQ(links.front(), (PendingLink{1, c.queued}));
    } else {
      EXPECT_EQ(links.front(), std::nullopt);
    }
  }
}

TEST(ResourceLinks, SizeLimitIsExactAndCountsWaitingLinks) {
  ResourceLinks links;
  EXPECT_FALSE(links.offer(link_of_size(kMaxBytes + 1)));
  EXPECT_TRUE(links.offer(link_of_size(kMaxBytes)));
  // Nothing more fits beside a full-size link, not even a short one.
  EXPECT_FALSE(links.offer("kovradesktop://v1/import?b"));
  links.dismiss(1);
  EXPECT_TRUE(links.offer(link_of_size(kMaxBytes / 2)));
  EXPECT_TRUE(links.offer(link_of_size(kMaxBytes - kMaxBytes / 2, 'b')));
  EXPECT_FALSE(links.offer("kovradesktop://v1/import?c"));
}

TEST(ResourceLinks, StoredFormMustFitToo) {
  // Spaces triple in the canonical form ("%20"): a text that fits raw but
  // not once canonical is refused, so the queue never holds more than the
  // limit.
  std::string text = "kovradesktop://v1/import?x=";
  text.append(kMaxBytes / 2 - text.size() - 1, ' ');
  text += 'y';  // spaces at the end would be trimmed by the parser
  ResourceLinks links;
  EXPECT_FALSE(links.offer(text));
  EXPECT_EQ(links.size(), 0u);
}

TEST(ResourceLinks, AtMostEightWaitNoDuplicatesIdsNeverReused) {
  ResourceLinks links;
  for (int i = 1; i <= 8; ++i)
    ASSERT_TRUE(links.offer("kovradesktop://v1/import?n=" + std::to_string(i)));
  EXPECT_FALSE(links.offer("kovradesktop://v1/import?n=9"));
  // A duplicate of a waiting link (in another spelling of the same URL).
  links.dismiss(1);
  EXPECT_FALSE(links.offer("KovraDesktop://v1/import?n=2"));
  EXPECT_TRUE(links.offer("kovradesktop://v1/import?n=9"));
  EXPECT_EQ(links.front()->id, 2u);

  // Only the front id is dismissed.
  links.dismiss(3);
  EXPECT_EQ(links.front()->id, 2u);
  EXPECT_EQ(links.size(), 8u);
  for (std::uint64_t id = 2; id <= 9; ++id) links.dismiss(id);
  EXPECT_EQ(links.front(), std::nullopt);
  ASSERT_TRUE(links.offer("kovradesktop://v1/import?n=10"));
  EXPECT_EQ(links.front()->id, 10u);
  EXPECT_EQ(to_json(*links.front()).dump(), R"({"id":10,"url":"kovradesktop://v1/import?n=10"})");
}

TEST(ResourceLinks, ReceiveRaisesTheWindowAndTellsThePageOncePerQueuedLink) {
  CallLog log;
  kovra_test::FakeWindow window(log);
  kovra_test::FakePage page(log);
  ResourceLinks links;
  receive(links, &window, &page, "kovradesktop://v1/import?a");
  receive(links, &window, &page, "kovradesktop://v1/import?a");    // duplicate
  receive(links, &window, &page, "kovradesktop://V1/import?a");    // refused
  receive(links, nullptr, nullptr, "kovradesktop://v1/import?b");  // no window: stays queued
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"show", "unminimize", "focus",
                                                     "event resource-import-available null"}));
  EXPECT_EQ(links.size(), 2u);
}

}  // namespace
}  // namespace kovra_desktop::resource_links
