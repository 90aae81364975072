/*
 * Builds on disk what an undo or removal starts from, using the program's own history and
 * backup-store functions. The constructor makes the two folders the other methods work in, below a
 * temporary directory. Where saving or reading fails, the methods throw, so a test does not go on
 * with a setup it did not get.
 */
#include "uninstall/removal_fixture.hpp"

#include <stdexcept>

#include "package_backups/package_backup_store.hpp"
#include "platform/sha256.hpp"
#include "transaction/install_history.hpp"

namespace kb::test {

RemovalFixture::RemovalFixture() {
    std::filesystem::create_directories(app_data());
    std::filesystem::create_directories(plugins());
}

void RemovalFixture::install_files(const std::vector<std::pair<std::string, std::string>>& files) const {
    for (const auto& [relative, bytes] : files) write_file(plugins() / relative, bytes);
}

InstallationRecord RemovalFixture::record(std::string transaction_id, std::vector<std::string> copied,
                                          std::string plugin_id) const {
    InstallationRecord record;
    record.transaction_id = std::move(transaction_id);
    record.plugin_id = std::move(plugin_id);
    record.plugin_name = "Synth";
    // The same time in each record, so tests tell newer from older by the order in the history.
    record.created_at = 1700000000;
    record.destination_root = plugins().string();
    record.copied = std::move(copied);
    record.conflict_policy = "skip";
    record.status = "completed";
    return record;
}

void RemovalFixture::write_history(const std::vector<InstallationRecord>& records) const {
    if (auto saved = save_install_history(history(), records); !saved) throw std::runtime_error(saved.error());
}

std::vector<InstallationRecord> RemovalFixture::read_history() const {
    auto records = read_install_history_file(history());
    if (!records) throw std::runtime_error(records.error());
    return *records;
}

std::string RemovalFixture::save_package(const std::vector<ZipFixtureEntry>& entries, const std::string& plugin_id) const {
    std::string bytes = make_zip(entries);
    // The digest of the ZIP's own bytes is the key the backup is stored under, and what callers
    // later pass to the check.
    std::string digest = sha256_hex(bytes);
    auto staged = app_data() / "staging" / (digest + "-package.zip");
    write_file(staged, bytes);
    if (auto saved = store_package_backup(app_data(), plugin_id, "Synth", digest, staged); !saved) {
        throw std::runtime_error(saved.error());
    }
    // Leaves only the stored backup, so that staging shows what later code puts there.
    std::filesystem::remove(staged);
    return digest;
}

}  // namespace kb::test
