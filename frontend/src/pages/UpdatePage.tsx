import { observer } from "mobx-react-lite";
import { useStores } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { UpdatePicture } from "../UI/pictures";
import { VersionInfo } from "../UI/VersionInfo";
import { fireAndForget } from "../utils/bridge";
import { T } from "../utils/texts";

/** The service demands a newer agent. */
export const UpdatePage = observer(function UpdatePage() {
  const { userStore } = useStores();
  const { error_msg: downloadUrl, number_field: version } = userStore.user;
  return (
    <div className="screen" data-testid="update-page">
      <div className="screen-body centered">
        <UpdatePicture width={262} height={262} />
        <h1 className="heading">{T.mandatoryUpdate + version}</h1>
        <MyButton type="btnBlue" onClick={() => fireAndForget((f) => f.StartUpdateAgent(downloadUrl))}>
          {T.update}
        </MyButton>
      </div>
      <VersionInfo />
    </div>
  );
});
