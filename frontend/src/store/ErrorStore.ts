import { makeAutoObservable } from "mobx";

export type BannerColor = "red" | "green" | "";

/** The banner over the screens: its text, whether it is faded in, and its colour (empty removes it). */
export class ErrorStore {
  error = "";
  showError = false;
  colorError: BannerColor = "";

  constructor() {
    makeAutoObservable(this, {}, { autoBind: true });
  }

  setError(error: string) {
    this.error = error;
  }

  setShowError(showError: boolean) {
    this.showError = showError;
  }

  setColorError(colorError: BannerColor) {
    this.colorError = colorError;
  }

  /** Fades the banner in with this colour and text. */
  show(colorError: "red" | "green", error: string) {
    this.error = error;
    this.colorError = colorError;
    this.showError = true;
  }

  /** Fades the banner out; it stays drawn, invisible, until it is shown again or closed. */
  fadeOut() {
    this.showError = false;
  }

  /** The close icon: removes the banner. */
  close() {
    this.colorError = "";
    this.showError = false;
  }
}
