// SPDX-License-Identifier: Apache-2.0
import { action, makeObservable, observable, observableRef } from "mobx";
import { frontend } from "../utils/bridge";
import { parseAgentsVersions, versionLook, type AgentsVersions, type VersionLook } from "../utils/version";

/**
 * This agent's version and the service's agent versions, shared by every footer: asked once for the
 * page, and asked again only by a footer shown after an attempt that got no answer.
 */
export class VersionsStore {
  version = "0";
  versions: AgentsVersions | null = null;
  look: VersionLook = "current";
  private loading: Promise<void> | undefined = undefined;

  constructor() {
    makeObservable<VersionsStore, "setVersion" | "setVersions">(this, {
      version: observable,
      versions: observableRef,
      look: observable,
      setVersion: action,
      setVersions: action,
    });
  }

  /** A footer is shown: loads what is still missing, unless a load runs. */
  load(): Promise<void> {
    if (this.loading) return this.loading;
    if (this.version.length > 1 && this.versions !== null) return Promise.resolve();
    this.loading = this.fetch().finally(() => {
      this.loading = undefined;
    });
    return this.loading;
  }

  private async fetch(): Promise<void> {
    if (this.version.length <= 1) {
      try {
        const answer = await frontend().GetAgentVersion();
        if (typeof answer === "string") this.setVersion(answer);
      } catch (e) {
        console.error("GetAgentVersion failed:", e);
      }
    }
    // The service's versions mean nothing before this agent's own version is known.
    if (this.version.length <= 1) return;
    try {
      const parsed = parseAgentsVersions(await frontend().GetAgentsVersions());
      if (parsed !== null) this.setVersions(parsed);
    } catch (e) {
      console.error("GetAgentsVersions failed:", e);
    }
  }

  private setVersion(version: string) {
    this.version = version;
  }

  private setVersions(versions: AgentsVersions) {
    this.versions = versions;
    this.look = versionLook(this.version, versions);
  }
}
