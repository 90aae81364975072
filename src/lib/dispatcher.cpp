/*
 * Looks a page call up by name and runs it on the spot or in a spawned task, answering through the
 * call's own responder.
 */
#include "lib/dispatcher.hpp"

#include "framework/task_failure.hpp"
#include "lib/command_table.hpp"

namespace kb {

bool dispatch_command(const framework::AppHandle& app, framework::Invocation& invocation) {
    const CommandEntry* command = find_command(invocation.command);
    if (!command) return false;

    if (command->kind == CommandKind::Sync) {
        CommandArgs args(command->name, invocation.args, invocation.bytes_payload);
        invocation.responder.answer(command->run(app, args));
        return true;
    }

    // The call is moved into the task, so the caller must not use the invocation after this. An
    // exception there becomes a rejection, so the page still gets a reply.
    app.runtime().spawn([app, command, call = std::move(invocation)](std::uint64_t task_id) {
        CommandArgs args(command->name, call.args, call.bytes_payload);
        try {
            call.responder.answer(command->run(app, args));
        } catch (const std::exception& e) {
            call.responder.reject(framework::task_panicked(task_id, e.what()).text);
        } catch (...) {
            call.responder.reject(framework::task_panicked(task_id).text);
        }
    });
    return true;
}

}  // namespace kb
