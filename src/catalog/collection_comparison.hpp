#pragma once
// Compares a shared collection with the user's library, one status and reason per plug-in.
#include <set>
#include <string>
#include <vector>

#include "model/catalog.hpp"
#include "model/destination_profile.hpp"
#include "model/library_results.hpp"

namespace kb::catalog {

// The ids lower-cased (ASCII), not trimmed.
std::set<std::string> collect_lowercase_ids(const std::vector<std::string>& installed_ids);

std::vector<CollectionComparison> compare_collection_statuses(const std::vector<CollectionPluginInput>& plugins,
                                                              const std::set<std::string>& installed,
                                                              const std::vector<DestinationProfile>& profiles);

// One comparison per input plug-in, in input order.
std::vector<CollectionComparison> compare_collection_core(const std::vector<std::string>& installed_ids,
                                                          const std::vector<CollectionPluginInput>& plugins,
                                                          const std::vector<DestinationProfile>& profiles);

}  // namespace kb::catalog
