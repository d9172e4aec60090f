#pragma once

// The AWS session fields that every component reaching AWS shares: `region`, `endpoint` and the
// `credentials` object. Components append them at their top level; other packages wrap them in
// an object of their own (the Kafka `aws` SASL entry).

#include <vector>

#include "morva/public/service/config.h"

namespace morva::impl::aws::config {

std::vector<pub::service::ConfigField> SessionFields();

}  // namespace morva::impl::aws::config
