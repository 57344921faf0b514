// The page's command tables: page-level names for the back end's commands,
// one table per group, with the page's defaults for omitted arguments.
// Argument keys are camelCase; records inside them keep their own fields.
import { call } from "./bridge";
import { notePlatform } from "./app/platform";

type Args = Record<string, unknown>;
type Rec = Record<string, unknown>;

// Loose records for the snapshot's nested documents: the pages read many of
// their fields and check each value where they use it.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Doc = Record<string, any>;

export interface Snapshot {
  version: string;
  settings: Doc | null;
  signed_in: boolean;
  username: string | null;
  account_subject: string | null;
  display_name: string | null;
  vault_backend: string;
  has_cli_key: boolean;
  key_minting_available: boolean;
  user_key_read_available: boolean;
  user_key_write_available: boolean;
  site: Doc | null;
  desktop_config: Doc | null;
  // Stored records start-up found damaged and kept as they are.
  damaged_records?: DamagedRecord[];
}

export interface DamagedRecord {
  kind: "secure_store" | "recovery_point" | string;
  tool: string | null;
  path: string;
  problem: string;
  advice: string;
  kept_at?: string | null;
  copies?: { copy: string; original: string | null }[];
}

export interface PendingLink {
  id: number;
  url: string;
}

export const core = {
  snapshot: () => call<Snapshot>("get_snapshot"),
  refreshDesktopConfig: (force = false) => call<Snapshot>("refresh_desktop_config", { force }),
  login: (route?: string) => call<null>("login", { route: route ?? "main" }),
  cancelLogin: () => call<null>("cancel_login"),
  logout: () => call<null>("logout"),
  account: () => call("fetch_account"),
  models: () => call("fetch_models"),
  mintKey: (deviceLabel: string, group?: string) => call("mint_key", { deviceLabel, group }),
  adoptKey: (key: string) => call<string[]>("adopt_key", { key }),
  listKeys: () => call("list_keys"),
  revokeKey: (keyId: number) => call<null>("revoke_key", { keyId }),
  listUserKeys: (page = 1, pageSize = 20) => call("list_user_keys", { page, pageSize }),
  getUserKey: (keyId: number) => call("get_user_key", { keyId }),
  createUserKey: (req: Rec) => call("create_user_key", { req }),
  updateUserKey: (req: Rec, statusOnly = false) => call("update_user_key", { req, statusOnly }),
  selectUserKey: (keyId: number) => call("select_user_key", { keyId }),
  deleteUserKey: (keyId: number) => call<null>("delete_user_key", { keyId }),
  agents: (forceRefresh = false) => call<Rec>("agents_view", { forceRefresh }).then((view) => { notePlatform(view); return view; }),
  disconnect: (agent: string, keepProviderId: boolean) => call<null>("disconnect_agent", { agent, keepProviderId }),
  // Null, or what is still damaged after the restore and where its copies are.
  // `acceptCopies`: the confirmations, as a refusal gave them, of copies from
  // before the first connection that no record vouches for any more.
  restoreOriginal: (agent: string, acceptCopies?: string[]) =>
    call<{ message: string; points: Rec[]; kept_copy?: string } | null>("restore_agent_original", acceptCopies ? { agent, acceptCopies } : { agent }),
  installCodex: () => call("install_codex"),
  installClaude: () => call("install_claude"),
  launchAgent: (agent: string) => call<null>("launch_agent", { agent }),
  uninstallRevert: (acceptCopies?: string[]) => call<string[]>("uninstall_revert", acceptCopies ? { acceptCopies } : undefined),
  supportReport: () => call<string>("support_report"),
  codexFinalDiagnostics: () => call("codex_final_diagnostics"),
  updateSettings: (patch: unknown) => call("update_settings", { patch }),
  openUrl: (url: string) => call<null>("open_url", { url }),
  openPath: (path: string) => call<null>("open_path", { path }),
  testNotification: () => call<null>("test_notification"),
};

export const additionalClients = {
  view: (force = false) => call("additional_clients_view", { force }),
  install: (tool: string) => call("additional_client_install", { tool }),
  configure: (req: Rec) => call("additional_client_configure", { req }),
  launch: (tool: string) => call<null>("additional_client_launch", { tool }),
  restoreDesktop: () => call<null>("restore_claude_desktop"),
  restoreAntigravity: () => call<null>("restore_antigravity"),
  restoreWorkbuddy: () => call<null>("restore_workbuddy"),
  restoreGemini: () => call<null>("restore_gemini"),
  stopProcesses: (target: string) => call("stop_client_processes", { target }),
};

export const agentConfiguration = {
  configure: (req: Rec) => call("configure_agent", { req }),
  saveCredential: (targetTools: string[], credentialRef: Rec) =>
    call<null>("save_credential_selection", { targetTools, credentialRef }),
  defaultCredentialRef: () => call("default_credential_ref"),
  preview: (req: Rec) => call("preview_agent_config", { req }),
  apply: (previewId: string) => call("apply_agent_config", { previewId }),
};

export const updates = {
  status: () => call("get_app_update_status"),
  check: (force = false) => call("check_app_update", { force }),
  download: () => call("download_app_update"),
  install: () => call("install_app_update"),
};

export const announcements = {
  get: () => call("get_announcements"),
  acknowledge: (scope: string, ids: string[]) => call("acknowledge_announcements", { scope, ids }),
};

export const localProviders = {
  list: (agent?: string) => call("list_local_providers", { agent }),
  switch: (req: Rec) => call("switch_local_provider", { req }),
  restore: (req: Rec) => call<null>("restore_local_client", { req }),
  delete: (id: string, expectedRevision: string) => call<null>("delete_local_provider", { id, expectedRevision }),
};

export const platformProviders = {
  models: (credential: Rec, lineId: string, apiBaseUrl?: string, apiFormat?: string) =>
    call<string[]>("platform_provider_models", { credential, lineId, apiBaseUrl, apiFormat }),
  save: (req: Rec) => call("save_platform_provider", { req }),
  view: (client: string) => call("connection_mode_view", { client }),
  restore: (req: Rec) => call("restore_connection_mode", { req }),
  apply: (req: Rec) => call("apply_connection_mode", { req }),
};

export const localProxy = {
  status: () => call<Rec>("local_proxy_status"),
  save: (config: Rec) => call<null>("save_local_proxy", { config }),
};

export const migrationRecovery = {
  switchOfficial: () => call("codex_switch_official"),
  status: (target: unknown) => call("migration_recovery_status", { target }),
  recover: (target: unknown) => call("migration_recover", { target }),
};

export const keyOptions = {
  options: () => call("get_user_key_options"),
  copy: (keyId: number) => call<null>("copy_user_key", { keyId }),
};

export const recoveryCentre = {
  scan: () => call("codex_recovery_scan"),
  run: (scanToken: string) => call("codex_recovery_run", { scanToken }),
  restore: (backupId: string) => call("codex_recovery_restore", { backupId }),
  reopen: () => call("codex_recovery_reopen"),
};

export const legacyRepair = {
  scan: () => call("codex_legacy_repair_scan"),
  run: (scanToken: string) => call("codex_legacy_repair_run", { scanToken }),
  restore: (backupId: string) => call("codex_legacy_repair_restore", { backupId }),
};

export const lines = {
  measureConnection: (lineId: string) => call("measure_line_connection", { lineId }),
  previewSwitch: (lineId: string) => call("preview_line_switch", { lineId }),
  switch: (lineId: string, expectedScope: string) => call("switch_line", { lineId, expectedScope }),
};

export const diagnostics = {
  retryRecommendedLine: (expectedLineId: string, expectedBinding: Rec) =>
    call("codex_final_diagnostics_retry", { expectedLineId, expectedBinding }),
  exportSupportReport: () => call<string | null>("export_support_report"),
  copySupportReport: () => call<string>("copy_support_report"),
};

export const officialAccounts = {
  list: () => call("list_official_accounts"),
  start: (kind: string) => call("start_official_auth", { kind }),
  poll: (handle: string) => call("poll_official_auth", { handle }),
  cancel: (handle: string) => call<null>("cancel_official_auth", { handle }),
  open: (kind: string) => call<null>("open_official_auth", { kind }),
  importCodex: () => call("import_official_codex"),
  remove: (id: string) => call<null>("remove_official_account", { id }),
  model: (id: string, model: string) => call<null>("set_official_account_model", { id, model }),
};

export const backups = {
  choose: (save: boolean) => call<string | null>("choose_resource_backup", { save }),
  export: (path: string, password: string) => call("export_resource_backup", { path, password }),
  preview: (path: string, password: string) => call("preview_resource_backup", { path, password }),
  restore: (path: string, password: string, expectedToken: string) =>
    call("restore_resource_backup", { path, password, expectedToken }),
};

export const accountStatistics = {
  fetch: (period: string, timezoneOffsetMinutes: number) =>
    call("fetch_account_analytics", { period, timezoneOffsetMinutes }),
};

export const sessions = {
  list: () => call("list_local_sessions"),
  read: (id: string, offset = 0) => call("read_local_session", { id, offset, limit: 100 }),
  copyResume: (id: string) => call<null>("copy_session_resume", { id }),
  export: (id: string) => call<string | null>("export_local_session", { id }),
  archive: (id: string, archived: boolean) => call<null>("archive_local_session", { id, archived }),
  delete: (id: string, revision?: string) =>
    call<null>("delete_local_session", revision === undefined ? { id } : { id, revision }),
};

// Commands the pages call directly, without a table of their own.
export const direct = {
  pendingResourceLink: () => call<PendingLink | null>("pending_resource_link"),
  dismissResourceLink: (id: number) => call<null>("dismiss_resource_link", { id }),
  queryProviderBalance: (id: string, expectedRevision: string) =>
    call("query_provider_balance", { id, expectedRevision }),
  inspectResourceRemote: (remote: Rec) => call("inspect_resource_remote", { remote }),
  uploadResourceRemote: (remote: Rec, expected: Rec, password: string) =>
    call("upload_resource_remote", { remote, expected, password }),
  downloadResourceRemote: (remote: Rec, expected: Rec, path: string, password: string) =>
    call("download_resource_remote", { remote, expected, path, password }),
};

export type { Args };
