#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "server/interface/forms.h"

namespace {

// Header texts in buffers of exactly their own size, so that a sanitizer build sees any read past
// the end (a std::string would hide one behind its terminating zero).
class exactText {
 public:
  explicit exactText(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

TEST(webForm, QuotedParameterEndingInABackslash) {
  struct {
    const char* contentType;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=\"a\\", "\"a\\"},  // unclosed: taken as it stands
      {"multipart/form-data; boundary=\"a\\\\\"", "a\\"},
      {"multipart/form-data; boundary=\"a\\\"b\"; x=1", "a\"b"},
      {"multipart/form-data; x=\"\\", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    exactText text(c.contentType);
    EXPECT_EQ(multipartBoundary(text.view()), c.boundary);
  }

  exactText body("--b\r\nContent-Disposition: form-data; name=\"n\\");
  formFields fields;
  parseMultipart(body.view(), "b", fields);
  EXPECT_TRUE(fields.empty());
}

}  // namespace
