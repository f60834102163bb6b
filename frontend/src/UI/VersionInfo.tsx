// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { useEffect } from "react";
import { usePage } from "../store/stores";
import { fireAndForget } from "../utils/bridge";
import { RELEASE_NOTES_URL, T } from "../utils/texts";

/** The footer: this agent's version, coloured by how it compares with the service's versions, and links. */
export const VersionInfo = observer(function VersionInfo() {
  const store = usePage().versions;
  useEffect(() => {
    void store.load();
  }, [store]);
  const { version, versions, look } = store;

  return (
    <footer className="version-info" data-testid="version-info">
      <span className={`version version-${look}`} data-testid="version" data-look={look}>
        {T.versionPrefix + version}
      </span>
      {look !== "current" && versions && (
        <button
          type="button"
          className="link"
          data-testid="download-link"
          onClick={() => fireAndForget((f) => f.OpenUrl(versions.downloadUrl))}
        >
          {T.downloadNew + String(versions.actual) + ")"}
        </button>
      )}
      <button type="button" className="link" onClick={() => fireAndForget((f) => f.OpenUrl(RELEASE_NOTES_URL))}>
        {T.whatsNew}
      </button>
    </footer>
  );
});
