import { useEffect, useState } from "react";
import { fireAndForget, frontend } from "../utils/bridge";
import { RELEASE_NOTES_URL, T } from "../utils/texts";
import { parseAgentsVersions, versionLook, type AgentsVersions, type VersionLook } from "../utils/version";

/** The footer: this agent's version, coloured by how it compares with the service's versions, and links. */
export function VersionInfo() {
  const [version, setVersion] = useState("0");
  const [versions, setVersions] = useState<AgentsVersions | null>(null);
  const [look, setLook] = useState<VersionLook>("current");

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const answer = await frontend().GetAgentVersion();
        if (live && typeof answer === "string") setVersion(answer);
      } catch (e) {
        console.error("GetAgentVersion failed:", e);
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (version.length <= 1) return;
    let live = true;
    (async () => {
      let parsed: AgentsVersions | null = null;
      try {
        parsed = parseAgentsVersions(await frontend().GetAgentsVersions());
      } catch (e) {
        console.error("GetAgentsVersions failed:", e);
      }
      if (!live || parsed === null) return;
      setVersions(parsed);
      setLook(versionLook(version, parsed));
    })();
    return () => {
      live = false;
    };
  }, [version]);

  return (
    <footer className="version-info" data-testid="version-info">
      <span className={`version version-${look}`} data-testid="version" data-look={look}>
        {T.versionPrefix + version}
      </span>
      {look !== "current" && versions && (
        <a
          className="link"
          data-testid="download-link"
          onClick={() => fireAndForget((f) => f.OpenUrl(versions.downloadUrl))}
        >
          {T.downloadNew + String(versions.actual) + ")"}
        </a>
      )}
      <a className="link" onClick={() => fireAndForget((f) => f.OpenUrl(RELEASE_NOTES_URL))}>
        {T.whatsNew}
      </a>
    </footer>
  );
}
