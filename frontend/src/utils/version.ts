// SPDX-License-Identifier: Apache-2.0
// The footer's version look: how this agent's version compares with the service's agent versions.

export type VersionLook = "current" | "allowed" | "outdated";

export interface AgentsVersions {
  actual: number;
  min: number;
  downloadUrl: string;
}

/** The first two dot-separated parts of a version as a decimal number: "6.7.1085" gives 6.7. */
export function majorMinor(version: string): number {
  return Number(version.split(".").slice(0, 2).join("."));
}

/** Decodes the agent-versions text; anything but a JSON object with numeric versions gives null. */
export function parseAgentsVersions(text: unknown): AgentsVersions | null {
  if (typeof text !== "string") return null;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  if (data === null || typeof data !== "object") return null;
  const raw = data as Record<string, unknown>;
  const actual = Number(raw.actual_agent_version);
  const min = Number(raw.min_agent_version);
  if (raw.actual_agent_version == null || raw.min_agent_version == null) return null;
  if (!Number.isFinite(actual) || !Number.isFinite(min)) return null;
  const downloadUrl = typeof raw.download_agent_url === "string" ? raw.download_agent_url : "";
  return { actual, min, downloadUrl };
}

export function versionLook(agentVersion: string, versions: AgentsVersions): VersionLook {
  const own = majorMinor(agentVersion);
  if (own >= versions.actual) return "current";
  if (own >= versions.min) return "allowed";
  return "outdated";
}
