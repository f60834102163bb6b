// SPDX-License-Identifier: Apache-2.0
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PageStore } from "../src/store/PageStore";
import { PageProvider } from "../src/store/stores";
import { VersionInfo } from "../src/UI/VersionInfo";
import { RELEASE_NOTES_URL } from "../src/utils/texts";
import { majorMinor } from "../src/utils/version";
import { installFakeAgent, type FakeAgent } from "./fakeAgent";

let agent: FakeAgent;
beforeEach(() => {
  agent = installFakeAgent();
});
afterEach(cleanup);

const versions = (actual: unknown, min: unknown) =>
  JSON.stringify({ actual_agent_version: actual, min_agent_version: min, download_agent_url: "https://dl/agent" });

async function renderFooter(page = new PageStore()) {
  render(
    <PageProvider page={page}>
      <VersionInfo />
    </PageProvider>,
  );
  await act(async () => {
    for (let i = 0; i < 6; i++) await Promise.resolve();
  });
}

describe("footer", () => {
  it("takes the first two parts of the version", () => {
    expect(majorMinor("6.7.1085")).toBe(6.7);
    expect(majorMinor("7")).toBe(7);
  });

  it.each<[string, string, unknown, string, string | null]>([
    ["current when equal to the actual version", "6.7.1085", versions(6.7, 6.5), "current", null],
    ["current above the actual version", "6.8.1", versions("6.7", "6.5"), "current", null],
    ["allowed below actual, at least min", "6.7.1085", versions(6.8, 6.5), "allowed", "Скачать новую версию (6.8)"],
    ["allowed exactly at min", "6.5.0", versions(6.8, 6.5), "allowed", "Скачать новую версию (6.8)"],
    ["outdated below min", "6.4.9", versions(6.8, 6.5), "outdated", "Скачать новую версию (6.8)"],
    ["current for an answer that is not JSON", "6.4.9", "<html>", "current", null],
    ["current for an answer without versions", "6.4.9", "{}", "current", null],
    ["current for an empty answer", "6.4.9", "", "current", null],
  ])("%s", async (_name, own, answer, look, link) => {
    agent.fn.GetAgentVersion.mockResolvedValue(own);
    agent.fn.GetAgentsVersions.mockResolvedValue(answer);
    await renderFooter();
    expect(screen.getByTestId("version").textContent).toBe("ver. " + own);
    expect(screen.getByTestId("version").dataset.look).toBe(look);
    expect(screen.queryByTestId("download-link")?.textContent ?? null).toBe(link);
    if (link) {
      fireEvent.click(screen.getByTestId("download-link"));
      expect(agent.fn.OpenUrl.mock.calls).toEqual([["https://dl/agent"]]);
    }
  });

  it("does not ask for the service's versions before it knows its own, and survives a rejected call", async () => {
    agent.fn.GetAgentVersion.mockResolvedValue("0");
    await renderFooter();
    expect(agent.fn.GetAgentsVersions).not.toHaveBeenCalled();
    cleanup();
    agent.fn.GetAgentVersion.mockResolvedValue("6.7.1085");
    agent.fn.GetAgentsVersions.mockRejectedValue("Get: connection refused");
    await renderFooter();
    expect(screen.getByTestId("version").dataset.look).toBe("current");
  });

  it("is one store for every footer: asked once, and again only after an attempt without an answer", async () => {
    const page = new PageStore();
    agent.fn.GetAgentsVersions.mockRejectedValueOnce("Get: timed out");
    await renderFooter(page);
    cleanup();
    await renderFooter(page);
    cleanup();
    await renderFooter(page);
    expect(agent.fn.GetAgentVersion).toHaveBeenCalledTimes(1);
    expect(agent.fn.GetAgentsVersions).toHaveBeenCalledTimes(2);
    expect(screen.getByTestId("version").textContent).toBe("ver. 6.7.1085");
  });

  it("opens the release notes", async () => {
    await renderFooter();
    fireEvent.click(screen.getByText("Что изменилось?"));
    expect(agent.fn.OpenUrl.mock.calls).toEqual([[RELEASE_NOTES_URL]]);
    expect(RELEASE_NOTES_URL.endsWith("/agent#latest")).toBe(true);
  });
});
