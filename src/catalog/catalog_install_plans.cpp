/*
 * Turns requested catalog ids into advisory install plans. plan_catalog_installations looks up
 * each id and hands the listing to plan_format, which derives destination, source and action from
 * the listing and one format alone. Plans follow the order of the request, then the order of the
 * listing's formats, and no state survives a call.
 */
#include "catalog/catalog_install_plans.hpp"

#include <algorithm>

namespace kb::catalog {

namespace {

constexpr const char* kCopyReason = "Validated package type can be copied after user confirmation.";
constexpr const char* kGuidedReason = "This listing requires a guided developer installer or manual download.";

const char* destination_key(PluginFormat format) {
    switch (format) {
        case PluginFormat::Vst2: return "user.vst2";
        case PluginFormat::Vst3: return "global.vst3";
        case PluginFormat::Clap: return "user.clap";
        case PluginFormat::Unknown: return "unknown";
    }
    return "unknown";
}

PlannedInstallation plan_format(const CatalogPlugin& plugin, PluginFormat format) {
    PlannedInstallation plan;
    plan.plugin_id = plugin.id;
    plan.plugin_name = plugin.name;
    plan.format = format;
    plan.destination_key = destination_key(format);
    // The download link wins when it is set; otherwise the official link is passed on as it
    // stands, even if unset.
    plan.source_url = plugin.download_url ? plugin.download_url : plugin.official_source_url;
    plan.requires_confirmation = true;
    bool automatic = plugin.install_support == "automatic";
    // Support is tested before format, so an Unknown format yields "manual-review" only in an
    // "automatic" listing and "guided" in others.
    if (!automatic) {
        plan.action = "guided";
        plan.reason = kGuidedReason;
    } else if (format == PluginFormat::Unknown) {
        plan.action = "manual-review";
        plan.reason = kGuidedReason;
    } else {
        plan.action = "automatic-copy";
        plan.reason = kCopyReason;
    }
    return plan;
}

}  // namespace

std::vector<PlannedInstallation> plan_catalog_installations(const std::vector<std::string>& plugin_ids,
                                                            const std::vector<CatalogPlugin>& catalog) {
    std::vector<PlannedInstallation> plans;
    for (const auto& id : plugin_ids) {
        auto found = std::find_if(catalog.begin(), catalog.end(), [&id](const CatalogPlugin& p) { return p.id == id; });
        // An id without a listing adds no plan, while a repeated id is planned again each time.
        if (found == catalog.end()) continue;
        for (PluginFormat format : found->formats) plans.push_back(plan_format(*found, format));
    }
    return plans;
}

}  // namespace kb::catalog
