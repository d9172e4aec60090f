#include "morva/internal/retries/retries.h"

namespace morva::retries {

docs::FieldSpecs CommonRetryBackOffFields(int64_t max_retries, std::string initial_interval,
                                          std::string max_interval, std::string max_elapsed_time) {
  using docs::FieldInt;
  using docs::FieldObject;
  using docs::FieldString;
  using value::Value;
  return {
      FieldInt("max_retries",
               "The maximum number of retries before giving up on the request. If set to zero "
               "there is no discrete limit.")
          .HasDefault(Value::Int(max_retries))
          .Advanced(),
      FieldObject("backoff", "Control time intervals between retry attempts.")
          .WithChildren({
              FieldString("initial_interval", "The initial period to wait between retry attempts.")
                  .HasDefault(Value::String(std::move(initial_interval))),
              FieldString("max_interval", "The maximum period to wait between retry attempts.")
                  .HasDefault(Value::String(std::move(max_interval))),
              FieldString("max_elapsed_time",
                          "The maximum period to wait before retry attempts are abandoned. If "
                          "zero then no limit is used.")
                  .HasDefault(Value::String(std::move(max_elapsed_time))),
          })
          .Advanced(),
  };
}

vt::core::Result<vt::core::Duration> fieldDurationOrEmptyStr(const docs::ParsedConfig& conf,
                                                             const docs::Path& path) {
  vt::core::Result<std::string> text = conf.FieldString(path);
  if (text.ok() && text->empty()) return vt::core::Duration(0);
  return conf.FieldDuration(path);
}

vt::core::Result<BackOffCtor> CommonRetryBackOffCtorFromParsed(const docs::ParsedConfig& conf,
                                                               vt::core::Clock& clock) {
  vt::core::Result<int64_t> max_retries = conf.FieldInt({"max_retries"});
  if (!max_retries.ok()) return max_retries.error();
  vt::xretry::ExponentialSettings s;
  s.initial_interval = vt::core::Duration(0);
  s.max_interval = vt::core::Duration(0);
  s.max_elapsed_time = vt::core::Duration(0);
  if (conf.Contains({"backoff"})) {
    vt::core::Duration* targets[] = {&s.initial_interval, &s.max_interval, &s.max_elapsed_time};
    const char* names[] = {"initial_interval", "max_interval", "max_elapsed_time"};
    for (int i = 0; i < 3; ++i) {
      auto d = fieldDurationOrEmptyStr(conf, {"backoff", names[i]});
      if (!d.ok()) return d.error();
      *targets[i] = *d;
    }
  }
  const int64_t limit = *max_retries;
  vt::core::Clock* c = &clock;
  return BackOffCtor([s, limit, c]() -> std::unique_ptr<vt::xretry::BackOff> {
    auto b = std::make_unique<vt::xretry::ExponentialBackOff>(s, *c);
    if (limit > 0) {
      return std::make_unique<vt::xretry::LimitedBackOff>(std::move(b),
                                                          static_cast<uint64_t>(limit));
    }
    return b;
  });
}

}  // namespace morva::retries
