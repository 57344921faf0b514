// The "/migration" route: the migration dialog alone over the frame. Closing
// it goes to the diagnostics page; a change refreshes the agents view cache
// and the snapshot.
import { useAppContext } from "../app/context";
import type { Go } from "../app/routes";
import { agentsCache } from "../setup/agents";
import { MigrationDialog } from "./MigrationDialog";

export function MigrationRoute({ go }: { go: Go }) {
  const { snapshot, reload } = useAppContext();
  return (
    <div class="page-migration">
      <h1 class="sr-only">Codex 对话迁移</h1>
      <MigrationDialog snapshot={snapshot} onClose={() => go("/diagnostics")}
        onChanged={async () => { agentsCache.invalidate(); await reload(); }} />
    </div>
  );
}
