// The frame's router: the route follows the address also when the address
// changed before the router listened.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { useRoute } from "./Frame";
import { newRoot, removeRoot } from "./testing";

let root: HTMLElement | null = null;
afterEach(() => {
  if (root) removeRoot(root);
  root = null;
  history.replaceState(null, "", "#");
});

function Shown() {
  const [route] = useRoute();
  return <p>{route}</p>;
}

describe("the router", () => {
  it("takes a hash that changed between the first render and its listener", async () => {
    history.replaceState(null, "", "#/keys?client=claude");
    root = newRoot();
    // Rendered outside act, so that the effects wait as they do in a browser;
    // the address changes before they run, and its event went to no one.
    render(<Shown />, root);
    expect(root.textContent).toBe("/keys?client=claude");
    history.replaceState(null, "", "#/overview");
    // The effects run after the next frame, or a fallback timer when no
    // frame comes: wait for them rather than for a fixed time.
    for (let i = 0; i < 40 && root.textContent !== "/overview"; i++) {
      await act(async () => { await new Promise((r) => setTimeout(r, 50)); });
    }
    expect(root.textContent).toBe("/overview");
  });
});
