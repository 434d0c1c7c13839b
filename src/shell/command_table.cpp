/*
 * Declares every host command once, as rows of a table built on first use and never destroyed.
 * Each row gives the exact name the page calls, its Mode, the argument specs the dispatcher reads
 * before calling the handler, and one handler: sync for Main and Ordered rows, async for Async
 * rows. Ordered rows also name the lane whose command thread runs them. The dispatcher finds a row
 * with find_command and keeps referring to that row while queued or running work still needs it.
 */
#include "shell/command_table.hpp"

#include "engine_runs/checkpoint_queries.hpp"
#include "engine_runs/convert_run.hpp"
#include "engine_runs/engine_queries.hpp"
#include "engine_runs/extract_folder_run.hpp"
#include "engine_runs/item_bodies.hpp"
#include "engine_runs/merge_run.hpp"
#include "engine_runs/operation_registry.hpp"
#include "engine_runs/send_run.hpp"
#include "engine_service/service_commands.hpp"
#include "shell/discovery.hpp"
#include "shell/dispatcher.hpp"
#include "shell/folder_scan.hpp"
#include "shell/open_url.hpp"
#include "shell/pickers.hpp"
#include "shell/window_lifecycle.hpp"
#include "sign_in/credential_store.hpp"
#include "sign_in/deep_link.hpp"
#include "sign_in/provider_settings.hpp"
#include "sign_in/token_requests.hpp"

namespace tessaline::shell {

namespace {

using enum commands::Arg;

// The table sits on the heap behind a function-local static, so it is built once on the first
// call, thread-safely, and never freed. A row reference taken by the dispatcher therefore stays
// valid even for work still queued at exit.
const std::vector<CommandRow>& rows() {
    // Each brace row fills CommandRow in member order: name, mode, args, sync, async, then lane.
    // Main and Ordered rows put the handler in sync and leave async empty; Async rows do the
    // reverse. Every Ordered row names its lane. Files is shared by the two file queries and Store
    // by the three secure_store commands, so those run one at a time in call order. Explore,
    // Credentials and Attachment each get a thread of their own. The cast on
    // handle_oauth_deep_link fixes which function that name denotes, so it can convert to
    // SyncHandler.
    static const auto* table = new std::vector<CommandRow>{
        {"greet", Mode::Main, {{"name", Text}}, greet, {}},
        // Window lifecycle, pickers, URL opening, file discovery.
        {"close_splashscreen", Mode::Main, {{"app", AppHandle}}, close_splashscreen, {}},
        {"cancel_close_app", Mode::Async, {}, {}, cancel_close_app},
        {"confirm_close_app", Mode::Async, {{"window", Window}, {"app", AppHandle}}, {}, confirm_close_app},
        {"select_pst_files", Mode::Main, {{"app", AppHandle}, {"window", Window}}, select_pst_files, {}},
        {"select_pst_folder", Mode::Main, {{"app", AppHandle}, {"window", Window}}, select_pst_folder, {}},
        {"select_export_directory", Mode::Main, {{"app", AppHandle}, {"window", Window}}, select_export_directory, {}},
        {"open_url", Mode::Async, {{"url", Text}, {"app", AppHandle}}, {}, open_url},
        {"scan_folder_for_pst_files", Mode::Ordered, {{"folderPath", Text}}, scan_folder_for_pst_files, {}, Lane::Scan},
        {"detect_outlook_pst_files", Mode::Async, {{"detectionId", Text}, {"window", Window}, {"app", AppHandle}}, {}, detect_outlook_pst_files},
        {"cancel_detection", Mode::Async, {{"detectionId", Text}}, {}, cancel_detection},
        {"clear_pst_cache", Mode::Async, {}, {}, clear_pst_cache},
        {"handle_oauth_deep_link",
         Mode::Main,
         {{"url", Text}, {"app", AppHandle}},
         static_cast<Result<commands::Reply> (*)(const commands::Invocation&)>(sign_in::handle_oauth_deep_link),
         {}},
        // Engine runs: conversion, folder extraction, send, merge, their control, the queries.
        {"pst_convert",
         Mode::Async,
         {{"pstFilePath", Text}, {"format", Text}, {"outputDirectory", Text}, {"messageId", Text}, {"options", OptJson}, {"window", Window}, {"app", AppHandle}},
         {},
         engine_runs::pst_convert},
        {"pst_extract_folder", Mode::Async, {{"pstFilePath", Text}, {"folderId", Text}, {"window", Window}, {"app", AppHandle}}, {}, engine_runs::pst_extract_folder},
        {"pst_item_body", Mode::Async, {{"extractionId", Text}, {"index", I32}}, {}, engine_runs::pst_item_body},
        {"pst_send",
         Mode::Async,
         engine_runs::with_account_args({{"pstFilePath", Text}}, {{"removeDuplicates", OptBool},
                                                                  {"sendWithoutAttachments", OptBool},
                                                                  {"preserveStructure", OptBool},
                                                                  {"options", OptJson},
                                                                  {"window", Window},
                                                                  {"app", AppHandle}}),
         {},
         engine_runs::pst_send},
        {"pst_merge", Mode::Async, {{"inputFiles", TextList}, {"outputFilePath", Text}}, {}, engine_runs::pst_merge},
        {"pst_pause", Mode::Async, {{"conversionId", Text}}, {}, engine_runs::pst_pause},
        {"pst_resume", Mode::Async, {{"conversionId", Text}}, {}, engine_runs::pst_resume},
        {"pst_cancel", Mode::Async, {{"conversionId", Text}}, {}, engine_runs::pst_cancel},
        {"pst_explore", Mode::Ordered, {{"pstFilePath", Text}}, engine_runs::pst_explore, {}, Lane::Explore},
        {"validate_credentials", Mode::Ordered, engine_runs::with_account_args({}, {}), engine_runs::validate_credentials, {}, Lane::Credentials},
        {"pst_extract_attachment",
         Mode::Ordered,
         {{"pstFilePath", Text}, {"messageId", Text}, {"attachmentIndex", I32}},
         engine_runs::pst_extract_attachment,
         {},
         Lane::Attachment},
        {"pst_resume_available", Mode::Ordered, {{"pstFilePath", Text}}, engine_runs::pst_resume_available, {}, Lane::Files},
        {"pst_read_logs", Mode::Ordered, {}, engine_runs::pst_read_logs, {}, Lane::Files},
        // Engine service: health and restart.
        {"get_service_health", Mode::Async, {}, {}, engine_service::get_service_health_command},
        {"restart_backend", Mode::Async, {}, {}, engine_service::restart_backend_command},
        // Sign-in through the engine, and the saved sign-ins' credential store.
        {"initiate_oauth2_flow",
         Mode::Async,
         {{"service", Text},
          {"clientId", Text},
          {"clientSecret", Text},
          {"redirectUri", Text},
          {"authorizationEndpoint", Text},
          {"tokenEndpoint", Text},
          {"scope", Text},
          {"app", AppHandle},
          {"window", Window}},
         {},
         sign_in::initiate_oauth2_flow},
        {"exchange_oauth2_token",
         Mode::Async,
         {{"code", Text}, {"codeVerifier", Text}, {"clientId", Text}, {"clientSecret", Text}, {"redirectUri", Text}, {"tokenEndpoint", Text}},
         {},
         sign_in::exchange_oauth2_token},
        {"refresh_oauth2_token",
         Mode::Async,
         {{"service", Text}, {"refreshToken", Text}, {"clientId", Text}, {"clientSecret", Text}, {"tokenEndpoint", Text}},
         {},
         sign_in::refresh_oauth2_token},
        {"secure_store_get", Mode::Ordered, {{"key", Text}}, sign_in::secure_store_get, {}, Lane::Store},
        {"secure_store_set", Mode::Ordered, {{"key", Text}, {"value", Text}}, sign_in::secure_store_set, {}, Lane::Store},
        {"secure_store_delete", Mode::Ordered, {{"key", Text}}, sign_in::secure_store_delete, {}, Lane::Store},
        {"get_provider_settings", Mode::Ordered, {}, sign_in::get_provider_settings, {}, Lane::Settings},
    };
    // Rows never move after construction, so the addresses handed out by find_command stay valid.
    return *table;
}

}  // namespace

// A span over the same vector: no copy is made, and it stays valid for the whole process.
std::span<const CommandRow> command_table() { return rows(); }

// A linear scan in table order with an exact byte comparison, so "Greet" does not find "greet". If
// two rows shared a name, the first would win.
const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& row : rows()) {
        if (name == row.name) return &row;
    }
    // An unknown name gives null, and dispatch_command then reports the call as not a host
    // command.
    return nullptr;
}

}  // namespace tessaline::shell
