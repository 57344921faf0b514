// Picks the page for a route.
import type { Go } from "../app/Frame";
import { pageFor } from "../app/routes";
import { EmptyState } from "../app/ui";
import { AccessPage } from "./Access";
import { AccountPage } from "./Account";
import { DiagnosticsPage } from "../diagnostics/DiagnosticsPage";
import { MigrationRoute } from "../migration/MigrationRoute";
import { KeysPage } from "./Keys";
import { LinesPage } from "./Lines";
import { MaintenancePage } from "./Maintenance";
import { SessionsRoute } from "./SessionsRoute";
import { OnboardingPage, OverviewPage, ToolsPage } from "./Tools";
import { WizardPage } from "./Wizard";

const LATER: Record<string, [string, string]> = {
  settings: ["设置", "设置页将在后续版本提供。"],
};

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
    default: {
      const [title, text] = LATER[picked.page] ?? ["", ""];
      return (
        <div class="page-later">
          <h1 class="sr-only">{title}</h1>
          <EmptyState title={title} description={text} tone="pend"
            action={<button type="button" class="btn-ghost" onClick={() => go("/overview")}>返回工具</button>} />
        </div>
      );
    }
  }
}
