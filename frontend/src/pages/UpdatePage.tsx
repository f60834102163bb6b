// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { usePage } from "../store/stores";
import { UpdatePicture } from "../UI/pictures";
import { VersionInfo } from "../UI/VersionInfo";
import { T } from "../utils/texts";
import { UpdateButton } from "./UpdateButton";

/** The service demands a newer agent. */
export const UpdatePage = observer(function UpdatePage() {
  const { number_field: version } = usePage().state.user;
  return (
    <div className="screen" data-testid="update-page">
      <div className="screen-body centered">
        <UpdatePicture width={262} height={262} />
        <h1 className="heading">{T.mandatoryUpdate + version}</h1>
        <UpdateButton />
      </div>
      <VersionInfo />
    </div>
  );
});
