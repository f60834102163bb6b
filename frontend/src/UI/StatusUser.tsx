// SPDX-License-Identifier: Apache-2.0
import { T } from "../utils/texts";

export type BadgeLook = "connected" | "waiting";

/** The connection badge: connected while the agent listens, waiting while a key password is asked for. */
export function StatusUser({ look }: { look: BadgeLook }) {
  return (
    <div className={`badge badge-${look}`} data-testid="badge" data-look={look}>
      <span className="badge-dot" />
      <span>{look === "connected" ? T.badgeConnected : T.badgeWaiting}</span>
    </div>
  );
}
