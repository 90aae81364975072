#pragma once
// Every record type of the program, by concern. Field names are the JSON keys, except the
// journal's "new" (a C++ keyword), held as Journal::new_state.
//
//   plugin_format.hpp        PluginFormat, Architecture
//   plugin_entry.hpp         PluginEntry, Entry (inventory.json)
//   catalog.hpp              CatalogPlugin, CatalogRelease, ReleaseFingerprint, CollectionPluginInput
//   plugins4free_source.hpp  Plugins4FreeDownloadSource
//   library_results.hpp      CollectionComparison, LibraryIssue, PluginFolderSuggestion,
//                            PlannedInstallation, MaintenanceStatus, SupportDiagnostics
//   install_records.hpp      InstallExecution, InstallationRecord (install-history.json)
//   install_plan.hpp         InstallationPlan, CopyPlanItem, InstallationVerification, VerificationItem
//   package_records.hpp      StagedPackage, SourceReceipt, BackupOwner, PackageBackupSummary
//   archive_records.hpp      ArchiveInspection, ArchiveEntry, ArchiveExtraction, ArchivePlanItem
//   helper_documents.hpp     HelperInstallOperation, HelperInstallTarget, HelperInstallResultItem,
//                            HelperRemoval (UndoRemoval, UninstallRemoval, FolderChangeRemoval)
//   destination_profile.hpp  DestinationProfile, State (destinations.json)
//   folder_change.hpp        FolderChangePlan, FolderChangePlugin, SavedPlan, MoveFile, Journal,
//                            FolderChangeResult
//
// Their JSON forms: each header has a *_json.hpp beside it holding the record declarations and the
// named readers and writers (parse_inventory, serialize_installation_record_pretty, ...); the
// reader, the writer and the declaration mechanism are json_reader.hpp, json_writer.hpp and
// json_codec.hpp.
#include "model/archive_records.hpp"
#include "model/catalog.hpp"
#include "model/destination_profile.hpp"
#include "model/folder_change.hpp"
#include "model/helper_documents.hpp"
#include "model/install_plan.hpp"
#include "model/install_records.hpp"
#include "model/library_results.hpp"
#include "model/package_records.hpp"
#include "model/plugin_entry.hpp"
#include "model/plugin_format.hpp"
#include "model/plugins4free_source.hpp"
