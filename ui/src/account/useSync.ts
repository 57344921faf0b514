// Hooks over the account sync: the driver (mounted once, follows the
// snapshot and polls) and the reader used by the pages.
import { useEffect, useState } from "preact/hooks";
import { useAppContext } from "../app/context";
import { accountSync, POLL_MS } from "./sync";

export function AccountSyncDriver() {
  const { snapshot } = useAppContext();
  useEffect(() => accountSync.follow(snapshot), [snapshot]);
  useEffect(() => {
    const id = setInterval(() => accountSync.tick(), POLL_MS);
    const back = () => void accountSync.returned();
    window.addEventListener("focus", back);
    window.addEventListener("online", back);
    document.addEventListener("visibilitychange", back);
    return () => {
      clearInterval(id);
      window.removeEventListener("focus", back);
      window.removeEventListener("online", back);
      document.removeEventListener("visibilitychange", back);
    };
  }, []);
  return null;
}

export function useAccountSync() {
  const [, setTick] = useState(0);
  useEffect(() => accountSync.subscribe(() => setTick((n) => n + 1)), []);
  return accountSync;
}
