// Start of the page: input guard, text resources, then the root render.
import { render } from "preact";
import { AppContextProvider } from "./app/context";
import { Frame } from "./app/Frame";
import { ResourceLinkIntakeView } from "./app/ResourceLinkIntakeView";
import { AccountSyncDriver } from "./account/useSync";
import { installInputGuard } from "./guard";
import { setLanguage } from "./i18n";
import { SetupProvider } from "./setup/store";
import "./styles.css";

installInputGuard();
setLanguage();

render(
  <AppContextProvider>
    <SetupProvider>
      <Frame />
      <ResourceLinkIntakeView />
      <AccountSyncDriver />
    </SetupProvider>
  </AppContextProvider>,
  document.getElementById("root")!,
);
