#include "tallyport/config.h"

#include <vector>

#include "toml/decoder.h"

namespace tallyport {
namespace {

// The binding that decodes `key` into its field of `cfg`.
toml::Binding BindingFor(const ConfigKey& key, Config& cfg) {
  return {
      key.name,
      std::visit([&cfg](auto member) -> decltype(toml::Binding::target) { return &(cfg.*member); },
                 key.field)};
}

}  // namespace

Config NewConfig() { return Config{}; }

base::Status DecodeConfigFile(const std::string& path, Config& cfg) {
  std::vector<toml::Binding> bindings;
  for (const ConfigKey& key : kConfigKeys) bindings.push_back(BindingFor(key, cfg));
  return toml::DecodeFile(path, bindings);
}

}  // namespace tallyport
