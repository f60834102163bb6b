// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { usePage } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { AvestPicture } from "../UI/pictures";
import { VersionInfo } from "../UI/VersionInfo";
import { fireAndForget } from "../utils/bridge";
import { T } from "../utils/texts";

export const AvestPage = observer(function AvestPage() {
  const helpUrl = usePage().state.user.error_msg;
  return (
    <div className="screen" data-testid="avest-page">
      <div className="screen-body centered">
        <AvestPicture height={240} width={240} />
        <h1 className="heading">{T.avestHeading}</h1>
        <MyButton type="btnBlue" onClick={() => fireAndForget((f) => f.OpenUrl(helpUrl))}>
          {T.avestButton}
        </MyButton>
      </div>
      <VersionInfo />
    </div>
  );
});
