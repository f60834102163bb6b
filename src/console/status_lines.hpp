// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the console prints for each event of the bridge: the texts the page shows for the same
// status, one line each (a few statuses take two: a heading and what to do).

#include <optional>
#include <string>
#include <vector>

#include "morvik/bridge/msg_to_frontend.hpp"

namespace morvik::console {

// The lines for one event ("status_msg" or "listen_server"); empty when the status shows nothing.
std::vector<std::string> StatusLines(const std::string& event, const gui::MsgToFrontend& record);

// "Подписание 3/10" -> {3, 10}.
struct Progress {
    int done = 0;
    int total = 0;
};
std::optional<Progress> ParseProgress(const std::string& text);

// "[#####-----] Подписание 5/10" in the given number of cells.
std::string ProgressBar(const Progress& progress, int cells = 30);

// "Автоматическое переподключение начнется через 7 секунд"
std::string CountdownLine(int seconds);

// The page's fixed texts.
namespace texts {
inline constexpr const char* kConnected = "Подключен";
inline constexpr const char* kCannotConnect = "Не удалось подлючиться к серверу. Попробуйте позже";
inline constexpr const char* kLoginNotSaved =
    "Вход выполнен, но не сохранен: при следующем запуске потребуется войти заново";
inline constexpr const char* kConnecting = "Подключение...";
inline constexpr const char* kReconnecting = "Переподключение...";
inline constexpr const char* kPasswordHeading = "Введите пароль от ключа ЭЦП";
inline constexpr const char* kPasswordUse = "Пароль будет использован только для подписания документов в архиве ";
inline constexpr const char* kReaderPinHeading = "Введите ПИН-код на считывателе";
inline constexpr const char* kReaderPinUse =
    "Нажмите Enter, затем введите ПИН-код на клавиатуре считывателя: он будет использован только для подписания "
    "документов в архиве ";
inline constexpr const char* kBatchRunning = "Идет пакетное подписание";
inline constexpr const char* kAwaitingServer = "Ожидаю подтверждения завершения операции";
inline constexpr const char* kBatchFinished = "Пакетное подписание завершено";
inline constexpr const char* kBatchNotFinished = "Пакетное подписание не завершено";
inline constexpr const char* kBatchCancelled = "Пакетное подписание отменено";
inline constexpr const char* kWrongPassword = "Неверный пароль";
inline constexpr const char* kKeyMissing =
    "Для подписания документов, вставьте ключ ЭЦП от ГосСУОК в USB порт вашего компьютера";
inline constexpr const char* kAvestHeading = "Установите программное обеспечение ЗАО «Авест»";
inline constexpr const char* kAvestHelp = "Инструкция по установке: ";
inline constexpr const char* kMandatoryUpdate = "Ваш агент устарел. Обновите приложение до версии ";
inline constexpr const char* kOptionalUpdate = "Доступна новая версия агента ";
inline constexpr const char* kDownload = "Скачать: ";
inline constexpr const char* kUpdateDownloading = "Загрузка обновления...";
inline constexpr const char* kUpdateChecking = "Проверка подписи обновления...";
inline constexpr const char* kUpdateRunning = "Установка обновления...";
inline constexpr const char* kUpdateFailed = "Не удалось обновить агент: ";
inline constexpr const char* kUpdateInstalled = "Обновление установлено; агент завершает работу";
inline constexpr const char* kLastSign = "Последнее подписание ";
inline constexpr const char* kWaitingPassword = "Ожидание ввода пароля от ключа ЭЦП";
inline constexpr const char* kCertsUpdated = "Сертификаты обновлены";
inline constexpr const char* kCertsRefreshRuns = "Идет обновление сертификатов...";
}  // namespace texts

}  // namespace morvik::console
