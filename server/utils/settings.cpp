#include "server/utils/settings.h"

#include <cstdlib>

#include "server/utils/console.h"
#include "server/utils/text.h"

const char* settingText(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

std::optional<std::uint64_t> numberSetting(const char* name, std::uint64_t least,
                                           std::uint64_t most, std::string_view unit) {
  const char* text = settingText(name);
  if (text == nullptr) return std::nullopt;
  std::optional<std::uint64_t> value = parseUint64(text);
  if (value && *value >= least && *value <= most) return value;
  consolePrint("Ignoring %s=%s: not a number of %s from %d to %d\n", name, text, unit, least, most);
  return std::nullopt;
}
