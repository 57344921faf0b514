// Mounts the resource-link intake inside the application's window; renders
// nothing.
import { useEffect } from "preact/hooks";
import { inApplication } from "../bridge";
import { ResourceLinkIntake } from "../events";
import { useAppContext } from "./context";

export function ResourceLinkIntakeView() {
  const { toast } = useAppContext();
  useEffect(() => {
    if (!inApplication()) return;
    const intake = new ResourceLinkIntake(toast);
    void intake.start();
    return () => intake.stop();
  }, [toast]);
  return null;
}
