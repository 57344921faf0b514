// Picks the page for a route.
import type { Go } from "../app/routes";
import { pageFor } from "../app/routes";
import { AccessPage } from "./Access";
import { AccountPage } from "./Account";
import { DiagnosticsPage } from "../diagnostics/DiagnosticsPage";
import { MigrationRoute } from "../migration/MigrationRoute";
import { KeysPage } from "./Keys";
import { LinesPage } from "./Lines";
import { MaintenancePage } from "./Maintenance";
import { SessionsRoute } from "./SessionsRoute";
import { SettingsPage } from "../settings/SettingsPage";
import { OnboardingPage, OverviewPage, ToolsPage } from "./Tools";
import { WizardPage } from "./Wizard";

export function Pages({ route, go }: { route: string; go: Go }) {
  const picked = pageFor(route);
  switch (picked.page) {
    case "onboarding": return <OnboardingPage go={go} />;
    case "overview": return <OverviewPage go={go} />;
    case "tools": return <ToolsPage route={route} go={go} />;
    case "wizard": return <WizardPage key={picked.tool} tool={picked.tool!} go={go} />;
    case "lines": return <LinesPage go={go} />;
    case "account": return <AccountPage go={go} />;
    case "maintenance": return <MaintenancePage route={route} go={go} />;
    case "diagnostics": return <DiagnosticsPage go={go} />;
    case "migration": return <MigrationRoute go={go} />;
    case "legacy-keys": return <KeysPage />;
    case "keys": return <AccessPage route={route} go={go} />;
    case "sessions": return <SessionsRoute />;
    case "settings": return <SettingsPage go={go} />;
    default: return <ToolsPage route={route} go={go} />;
  }
}
