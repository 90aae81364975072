#pragma once
// Advice on how each format of chosen catalog plug-ins would be installed; nothing is checked
// or written.
#include <string>
#include <vector>

#include "model/catalog.hpp"
#include "model/library_results.hpp"

namespace kb::catalog {

// Per requested id, the first listing with that exact id, one plan per entry of its formats.
std::vector<PlannedInstallation> plan_catalog_installations(const std::vector<std::string>& plugin_ids,
                                                            const std::vector<CatalogPlugin>& catalog);

}  // namespace kb::catalog
