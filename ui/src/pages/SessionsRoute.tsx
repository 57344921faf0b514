// The sessions route: loads the sessions page's own script and style sheet
// the first time the route opens, with a five-row placeholder meanwhile.
import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { toErrorRecord, type ErrorRecord } from "../bridge";
import { ErrorBanner, Skeleton } from "../app/ui";

let loaded: FunctionComponent | null = null;

export function SessionsRoute() {
  const [Page, setPage] = useState<FunctionComponent | null>(() => loaded);
  const [failure, setFailure] = useState<ErrorRecord | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (Page) return;
    let live = true;
    import("./SessionsPage").then((m) => {
      loaded = m.SessionsPage;
      if (live) setPage(() => m.SessionsPage);
    }).catch((e) => {
      if (live) setFailure(toErrorRecord(e));
    });
    return () => { live = false; };
  }, [attempt]);
  if (Page) return <Page />;
  if (failure) {
    return (
      <div class="page-later">
        <h1 class="sr-only">会话</h1>
        <ErrorBanner error={failure} />
        <button type="button" class="btn-ghost" onClick={() => { setFailure(null); setAttempt(attempt + 1); }}>重新加载会话页</button>
      </div>
    );
  }
  return <><h1 class="sr-only">会话</h1><Skeleton rows={5} /></>;
}
